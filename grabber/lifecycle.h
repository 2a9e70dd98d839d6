// Opening and tearing down the grabber, its channels and its timer.
#pragma once

#include "grabber/class_data.h"

#include <platform/capture.h>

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
