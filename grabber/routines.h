// Routines of CapvoxKTZ and its private timer, named in the class tables, and the
// process-wide state they share.
#pragma once

#include "grabber/class_data.h"

#include <capvox/abi.h>
#include <platform/capture.h>

// Class data of an instance of CapvoxKTZ or of the private timer.
grabberClassData* GrabberData(REALobject instance);
grabberTimerClassData* TimerData(REALobject timer);

// The "NewFrame" entry of the grabber's event table.
extern REALevent* const kNewFrameEvent;

// Lifecycle.
void InitGrabber(REALobject instance);
void InitVideo(REALobject instance);
void InitSound(REALobject instance);
void Pause(REALobject instance);
void Resume(REALobject instance);
void Prepare(REALobject instance);
void Release(REALobject instance);
void Idle(REALobject instance);
void Close(REALobject instance);
bool GetPause(REALobject instance, uintptr_t param);
void TimerAction(REALobject timer);
void ClearGrabber(REALobject instance);

// Frames.
extern bool InsideSettingsDialog;
extern SGDataUPP MungGrabDataUPP;
OSErr MungGrabDataProc(SGChannel c, Ptr p, int32_t len, int32_t* offset, intptr_t chRefCon, TimeValue time,
                       int16_t writeType, intptr_t refCon);
bool InitFrame(REALobject instance, int32_t width, int32_t height);
REALpicture GetCurrentFrame(REALobject instance, uintptr_t param);
double GetFPS(REALobject instance, uintptr_t param);
void SetFPS(REALobject instance, uintptr_t param, double value);
double GetAverageFPS(REALobject instance, uintptr_t param);
void SetAverageFPS(REALobject instance, uintptr_t param, double value);
void SetDisableDecode(REALobject instance, uintptr_t param, bool value);
bool GetSettingsDialogOpen(REALobject instance, uintptr_t param);
void ClearDecompression(REALobject instance);
// Empty the field, dropping what it held.
void DropCurrentFrame(grabberClassData* d);
void DisposeFrameBuffer(grabberClassData* d);

// Start and stop.
void InitEvent(REALobject instance);
void StartPreview(REALobject instance);
void StartRecord(REALobject instance);
void Stop(REALobject instance);
bool IsRecording(REALobject instance, uintptr_t param);
bool IsPreviewing(REALobject instance, uintptr_t param);
