// Image controls of the video channel's digitizer. The digitizer is asked for anew by
// every routine, so another device or input needs nothing here. Levels are unsigned
// 16 bits; gamma values are 16.16 and pass as their raw 32 bits.
#include "grabber/image_controls.h"

namespace {

// The video channel's digitizer, or 0 (LastError stays -1). The platform's answer
// is not a result code and is not stored.
VideoDigitizerComponent Digitizer(grabberClassData* d) {
  d->lastError = -1;
  if (!d->videoChannel) return 0;
  return SGGetVideoDigitizerComponent(d->videoChannel);
}

using LevelCall = VideoDigitizerError (*)(VideoDigitizerComponent, uint16_t*);

int32_t GetLevel(REALobject instance, LevelCall get) {
  grabberClassData* d = GrabberData(instance);
  const VideoDigitizerComponent vd = Digitizer(d);
  if (!vd) return 0;
  uint16_t value = 0;
  d->lastError = get(vd, &value);
  return d->lastError == noErr ? int32_t(value) : 0;
}

void SetLevel(REALobject instance, int32_t value, LevelCall set) {
  grabberClassData* d = GrabberData(instance);
  const VideoDigitizerComponent vd = Digitizer(d);
  if (!vd) return;
  // Passed by reference; what the digitizer writes back is not used.
  uint16_t level = static_cast<uint16_t>(value);
  d->lastError = set(vd, &level);
}

// Out-values of VDGetVideoDefaults, in its order.
enum Default { kBlack, kWhite, kBrightness, kHue, kSaturation, kContrast, kSharpness };

int32_t GetDefault(REALobject instance, Default which) {
  grabberClassData* d = GrabberData(instance);
  const VideoDigitizerComponent vd = Digitizer(d);
  if (!vd) return 0;
  uint16_t v[7] = {};
  d->lastError = VDGetVideoDefaults(vd, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
  return d->lastError == noErr ? int32_t(v[which]) : 0;
}

int32_t GetGamma(REALobject instance, int position) {
  grabberClassData* d = GrabberData(instance);
  const VideoDigitizerComponent vd = Digitizer(d);
  if (!vd) return 0;
  Fixed g[3] = {};
  d->lastError = VDGetInputGammaValue(vd, &g[0], &g[1], &g[2]);
  return d->lastError == noErr ? g[position] : 0;
}

// The three values are set together: read them, replace one, write all back.
void SetGamma(REALobject instance, int position, int32_t value) {
  grabberClassData* d = GrabberData(instance);
  const VideoDigitizerComponent vd = Digitizer(d);
  if (!vd) return;
  Fixed g[3] = {};
  d->lastError = VDGetInputGammaValue(vd, &g[0], &g[1], &g[2]);
  if (d->lastError != noErr) return;
  g[position] = value;
  d->lastError = VDSetInputGammaValue(vd, g[0], g[1], g[2]);
}

}  // namespace

#define LEVEL(Name, GetCall, SetCall)                                                             \
  int32_t Get##Name(REALobject instance, uintptr_t) { return GetLevel(instance, GetCall); }         \
  void Set##Name(REALobject instance, uintptr_t, int32_t value) { SetLevel(instance, value, SetCall); }

LEVEL(Saturation, VDGetSaturation, VDSetSaturation)
LEVEL(Hue, VDGetHue, VDSetHue)
LEVEL(Sharpness, VDGetSharpness, VDSetSharpness)
LEVEL(Contrast, VDGetContrast, VDSetContrast)
LEVEL(Brightness, VDGetBrightness, VDSetBrightness)
LEVEL(WhiteLevel, VDGetWhiteLevelValue, VDSetWhiteLevelValue)
LEVEL(BlackLevel, VDGetBlackLevelValue, VDSetBlackLevelValue)
#undef LEVEL

int32_t GetDefaultBlackLevel(REALobject instance, uintptr_t) { return GetDefault(instance, kBlack); }
int32_t GetDefaultWhiteLevel(REALobject instance, uintptr_t) { return GetDefault(instance, kWhite); }
int32_t GetDefaultBrightness(REALobject instance, uintptr_t) { return GetDefault(instance, kBrightness); }
int32_t GetDefaultHue(REALobject instance, uintptr_t) { return GetDefault(instance, kHue); }
int32_t GetDefaultSaturation(REALobject instance, uintptr_t) { return GetDefault(instance, kSaturation); }
int32_t GetDefaultContrast(REALobject instance, uintptr_t) { return GetDefault(instance, kContrast); }
int32_t GetDefaultSharpness(REALobject instance, uintptr_t) { return GetDefault(instance, kSharpness); }

int32_t GetGammaRed(REALobject instance, uintptr_t) { return GetGamma(instance, 0); }
int32_t GetGammaGreen(REALobject instance, uintptr_t) { return GetGamma(instance, 1); }
int32_t GetGammaBlue(REALobject instance, uintptr_t) { return GetGamma(instance, 2); }
void SetGammaRed(REALobject instance, uintptr_t, int32_t value) { SetGamma(instance, 0, value); }
void SetGammaGreen(REALobject instance, uintptr_t, int32_t value) { SetGamma(instance, 1, value); }
void SetGammaBlue(REALobject instance, uintptr_t, int32_t value) { SetGamma(instance, 2, value); }
