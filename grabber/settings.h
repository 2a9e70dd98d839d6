// Settings strings and settings dialogs.
#pragma once

#include "grabber/class_data.h"

#include <platform/settings.h>

// True while a settings dialog runs (the grabber keeps idling under it).
extern bool InsideSettingsDialog;
// A flattening that fails answers nil with its code in `lastError`, so that it does not
// read as empty settings (nil with 0).
REALstring UserData2RBString(UserData ud, int32_t* lastError = nullptr);
UserData RBString2UserData(REALstring str);
void UpdateChannels(grabberClassData* d, SeqGrabComponent grabber);
REALstring GetSettings(REALobject instance, uintptr_t param);
void SetSettings(REALobject instance, uintptr_t param, REALstring value);
REALstring GetVideoSettings(REALobject instance, uintptr_t param);
void SetVideoSettings(REALobject instance, uintptr_t param, REALstring value);
REALstring GetAudioSettings(REALobject instance, uintptr_t param);
void SetAudioSettings(REALobject instance, uintptr_t param, REALstring value);
void VideoDialog(REALobject instance);
void SoundDialog(REALobject instance);
