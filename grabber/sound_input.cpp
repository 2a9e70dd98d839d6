// Sound input of the sound channel: rate, sample format, record chunk size, and
// through its sound input driver the level meter, playthrough and levels.
#include "grabber/sound_input.h"

#include "host/wrappers.h"
#include "support/text.h"

#include <platform/settings.h>

namespace {

// Reads and sets sound input properties along two routes. Rate, sample format and chunk size go
// straight to the sound channel; the level meter, playthrough and levels go through Driver, which
// asks the channel for its input driver, and then to the SPB device calls. Both routes need
// audioChannel to be set and start with lastError at -1. Rates cross the platform boundary as
// unsigned 16.16 fixed point.
constexpr double kTwo31 = 2147483648.0;

// Filled and read within one call; shared by every grabber.
int16_t getSoundLevelInfo[2];

// The driver of the sound channel, or 0 (lastError -1 either way).
SGSoundInputDriver Driver(grabberClassData* d) {
  d->lastError = -1;
  if (!d->audioChannel) return 0;
  return SGGetSoundInputDriver(d->audioChannel);
}

bool ReadLevelInfo(grabberClassData* d) {
  const SGSoundInputDriver driver = Driver(d);
  if (!driver) return false;
  // Zeroed so that a failed query that writes nothing reads as off and level 0, not as a previous
  // grabber's answer.
  getSoundLevelInfo[0] = 0;
  getSoundLevelInfo[1] = 0;
  d->lastError = SPBGetDeviceInfo(int32_t(driver), siLevelMeterOnOff, getSoundLevelInfo);
  // True means only that the driver was asked; the outcome is in lastError.
  return true;
}

// 65536 times the rate, truncated toward zero. Rates that do not fit 32 unsigned bits
// saturate: below 0 Hz to 0, from 65536 Hz up to 0xFFFFFFFF (NaN counts as 0).
uint32_t RateToFixed(double hz) {
  const double v = hz * 65536.0;
  // Written as a negated comparison so that NaN also ends up here.
  if (!(v > 0.0)) return 0;
  if (v >= 4294967296.0) return 0xFFFFFFFFu;
  // The upper half is converted through int32_t with the top bit put back. 48000 Hz gives
  // 3145728000; less 2147483648 that is 998244352, and with the top bit the result is 0xBB800000.
  if (v >= kTwo31) return uint32_t(int32_t(v - kTwo31)) | 0x80000000u;
  return uint32_t(int32_t(v));
}

}  // namespace

double GetSoundInputRate(REALobject instance, uintptr_t) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->audioChannel) return 0.0;
  // Fixed is signed, so the cast to uint32_t matters from 32768 Hz up: without it 48000 Hz would
  // read as -17536.
  return double(uint32_t(SGGetSoundInputRate(d->audioChannel))) * (1.0 / 65536.0);
}

void SetSoundInputRate(REALobject instance, uintptr_t, double value) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->audioChannel) return;
  d->lastError = SGSetSoundInputRate(d->audioChannel, Fixed(RateToFixed(value)));
}

int32_t GetSoundInputDriver(REALobject instance, uintptr_t) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->audioChannel) return 0;
  return int32_t(SGGetSoundInputDriver(d->audioChannel));
}

int32_t rbSGGetSoundRecordChunkSize(REALobject instance, uintptr_t) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->audioChannel) return 0;
  return SGGetSoundRecordChunkSize(d->audioChannel);
}

void rbSGSetSoundRecordChunkSize(REALobject instance, uintptr_t, int32_t value) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->audioChannel) return;
  d->lastError = SGSetSoundRecordChunkSize(d->audioChannel, value);
}

void GetSoundInputParameters(REALobject instance, int32_t* sampleSize, int32_t* numChannels,
                             REALstring* compressionType) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (sampleSize) *sampleSize = 0;
  if (numChannels) *numChannels = 0;
  // Released before the channel check, so the caller's old string is gone even when the call
  // fails.
  if (compressionType && *compressionType) {
    REALUnlockString(*compressionType);
    *compressionType = nullptr;
  }
  if (!d->audioChannel) return;
  int16_t size = 0, channels = 0;
  OSType type = 0;
  d->lastError = SGGetSoundInputParameters(d->audioChannel, &size, &channels, &type);
  if (d->lastError != noErr) return;
  if (sampleSize) *sampleSize = size;
  if (numChannels) *numChannels = channels;
  if (compressionType) *compressionType = REALBuildOSTypeString(type);
}

void SetSoundInputParameters(REALobject instance, int32_t sampleSize, int32_t numChannels,
                             REALstring compressionType) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->audioChannel) return;
  const OSType type = REALstringToOSType(compressionType);
  d->lastError = SGSetSoundInputParameters(d->audioChannel, int16_t(sampleSize), int16_t(numChannels), type);
}

bool GetSoundLevelMeter(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  if (!ReadLevelInfo(d)) return false;
  // Only the low byte of the first word decides; the second word holds the level that
  // GetSoundLevelMeterValue returns.
  return uint8_t(getSoundLevelInfo[0]) != 0;
}

void SetSoundLevelMeter(REALobject instance, bool value) {
  grabberClassData* d = GrabberData(instance);
  const SGSoundInputDriver driver = Driver(d);
  if (!driver) return;
  // The driver reads a 16-bit word, so the flag is widened to 1 or 0 and passed by address.
  int16_t on = int16_t(int8_t(value));
  d->lastError = SPBSetDeviceInfo(int32_t(driver), siLevelMeterOnOff, &on);
}

int32_t GetSoundLevelMeterValue(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  if (!ReadLevelInfo(d)) return 0;
  return getSoundLevelInfo[1];
}

int32_t GetPlaythrough(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  const SGSoundInputDriver driver = Driver(d);
  if (!driver) return 0;
  int16_t value = 0;
  d->lastError = SPBGetDeviceInfo(int32_t(driver), siPlayThruOnOff, &value);
  return value;
}

void SetPlaythrough(REALobject instance, int32_t value) {
  grabberClassData* d = GrabberData(instance);
  const SGSoundInputDriver driver = Driver(d);
  if (!driver) return;
  int16_t word = int16_t(value);
  d->lastError = SPBSetDeviceInfo(int32_t(driver), siPlayThruOnOff, &word);
}

REALmemoryBlock GetSoundLevels(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  const SGSoundInputDriver driver = Driver(d);
  if (!driver) return nullptr;
  int16_t count = 0;
  d->lastError = SPBGetDeviceInfo(int32_t(driver), siNumberChannels, &count);
  // A count of zero also gives nil, and lastError is then 0.
  if (d->lastError != noErr || count <= 0) return nullptr;
  // One 16-bit level for each channel: a stereo driver needs 4 bytes. The count must come first,
  // because the next call fills the block without being told its size.
  REALmemoryBlock block = REALNewMemoryBlock(2 * count);
  if (!block) return nullptr;
  d->lastError = SPBGetDeviceInfo(int32_t(driver), siLevelMeterAllChannels, REALMemoryBlockGetPtr(block));
  if (d->lastError == noErr) return block;
  // Drops the only reference, so a failed query does not leak the block.
  REALUnlockObject(reinterpret_cast<REALobject>(block));
  return nullptr;
}
