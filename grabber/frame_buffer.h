// Teardown of what decoding draws into; each empties its field, dropping what it
// held, so a second call does nothing.
#pragma once

#include "grabber/class_data.h"

void EndSequence(grabberClassData* d);
void ClearDecompression(REALobject instance);
void DropCurrentFrame(grabberClassData* d);
void DisposeFrameBuffer(grabberClassData* d);
