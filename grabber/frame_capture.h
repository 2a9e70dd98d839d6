// The data procedure, the frame buffer it decodes into, CurrentFrame and the frame
// rates.
#pragma once

#include "grabber/class_data.h"

#include <platform/capture.h>

// Each video frame drops the cached picture, is decoded into the buffer InitFrame made, updates
// both rates and then raises NewFrame, unless decoding is disabled.
extern SGDataUPP MungGrabDataUPP;
OSErr MungGrabDataProc(SGChannel c, Ptr p, int32_t len, int32_t* offset, intptr_t chRefCon, TimeValue time,
                       int16_t writeType, intptr_t refCon);
bool InitFrame(REALobject instance, int32_t width, int32_t height);
// Adds a reference for the caller; nil while there is neither a cached picture nor a buffer.
REALpicture GetCurrentFrame(REALobject instance, uintptr_t param);
double GetFPS(REALobject instance, uintptr_t param);
void SetFPS(REALobject instance, uintptr_t param, double value);
double GetAverageFPS(REALobject instance, uintptr_t param);
void SetAverageFPS(REALobject instance, uintptr_t param, double value);
// Either value ends the decompression sequence; the next decoded frame begins another.
void SetDisableDecode(REALobject instance, uintptr_t param, bool value);
bool GetSettingsDialogOpen(REALobject instance, uintptr_t param);
