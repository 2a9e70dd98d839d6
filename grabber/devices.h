// Devices and inputs of the grabber's channels, and the device list classes.
#pragma once

#include "grabber/class_data.h"

#include <platform/capture.h>

REALstring GetVideoDevice(REALobject instance, uintptr_t param);
void SetVideoDevice(REALobject instance, uintptr_t param, REALstring name);
REALstring GetSoundDevice(REALobject instance, uintptr_t param);
void SetSoundDevice(REALobject instance, uintptr_t param, REALstring name);
int32_t GetVideoDeviceInput(REALobject instance, uintptr_t param);
void SetVideoDeviceInput(REALobject instance, uintptr_t param, int32_t value);
int32_t GetAudioDeviceInput(REALobject instance, uintptr_t param);
void SetAudioDeviceInput(REALobject instance, uintptr_t param, int32_t value);
REALstring GetVideoDeviceName(REALobject instance, uintptr_t param);
REALstring GetAudioDeviceName(REALobject instance, uintptr_t param);
REALstring GetVideoDeviceInputName(REALobject instance, uintptr_t param);
REALstring GetAudioDeviceInputName(REALobject instance, uintptr_t param);
REALobject VideoDeviceList(REALobject instance);
REALobject AudioDeviceList(REALobject instance);
// Builders: a new list holding the one reference creation gave, or nil.
REALobject MakeDeviceList(SeqGrabComponent grabber, SGChannel channel, int32_t* lastError);
REALobject MakeDeviceInputList(SGDeviceInputList handle);
REALpicture CopyIcon(Handle icon);
// "Item" of the device list and of the input list: twins on their own class data.
REALobject GetItem(REALobject list, int32_t index);
REALobject GetInputItem(REALobject list, int32_t index);
void CloseList(REALobject list);
void CloseInputList(REALobject list);
void CloseDevice(REALobject device);
void CloseDeviceInput(REALobject input);
