// Starting and stopping preview and recording.
#pragma once

#include "grabber/class_data.h"

// Starts and stops a grabber; StartPreview (with a video channel) and Stop call InitEvent
// themselves, whereas StartRecord does not.
void InitEvent(REALobject instance);
void StartPreview(REALobject instance);
void StartRecord(REALobject instance);
void Stop(REALobject instance);
bool IsRecording(REALobject instance, uintptr_t param);
bool IsPreviewing(REALobject instance, uintptr_t param);
