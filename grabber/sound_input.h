// Sound input.
#pragma once

#include "grabber/class_data.h"

// Declares access to a grabber's sound input: rate in Hz, sample format, chunk size, level meter
// and playthrough. Everything here needs a sound channel; without one, getters give zero, false or
// nil, setters do nothing, and lastError is -1. The meter, playthrough and level calls also need
// an input driver.
double GetSoundInputRate(REALobject instance, uintptr_t param);
void SetSoundInputRate(REALobject instance, uintptr_t param, double value);
int32_t GetSoundInputDriver(REALobject instance, uintptr_t param);
int32_t rbSGGetSoundRecordChunkSize(REALobject instance, uintptr_t param);
void rbSGSetSoundRecordChunkSize(REALobject instance, uintptr_t param, int32_t value);
void GetSoundInputParameters(REALobject instance, int32_t* sampleSize, int32_t* numChannels,
                             REALstring* compressionType);
void SetSoundInputParameters(REALobject instance, int32_t sampleSize, int32_t numChannels,
                             REALstring compressionType);
bool GetSoundLevelMeter(REALobject instance);
void SetSoundLevelMeter(REALobject instance, bool value);
int32_t GetSoundLevelMeterValue(REALobject instance);
int32_t GetPlaythrough(REALobject instance);
void SetPlaythrough(REALobject instance, int32_t value);
REALmemoryBlock GetSoundLevels(REALobject instance);
