// Channel parameters: one platform call per property on the grabber, the video channel
// or the sound channel, with the value converted between host and platform types.
// Every read asks the platform again.
//
// Getters come in two kinds. Strict ones return the value only when the call
// succeeded, otherwise their failure value. Lenient ones preset the value (-1) and
// return it whatever the call said; LastError tells a failure.
#include "grabber/channel_parameters.h"

#include "grabber/frame_buffer.h"
#include "support/text.h"

#include <climits>
#include <cmath>

namespace {

SGChannel VideoOf(grabberClassData* d) { return d->videoChannel; }
SGChannel AudioOf(grabberClassData* d) { return d->audioChannel; }

// Strict getter of one value: `missing` without a component, `failed` when the call fails.
template <typename T, typename Call>
T Strict(REALobject instance, SGChannel (*which)(grabberClassData*), T missing, T failed, T preset, Call call) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  const SGChannel c = which(d);
  if (!c) return missing;
  T value = preset;
  d->lastError = call(c, &value);
  return d->lastError == noErr ? value : failed;
}

template <typename T, typename Call>
T Lenient(REALobject instance, uint32_t component, Call call) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!component) return T(-1);
  T value = T(-1);
  d->lastError = call(component, &value);
  return value;
}

template <typename Call>
void Set(REALobject instance, SGChannel (*which)(grabberClassData*), Call call) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (const SGChannel c = which(d)) d->lastError = call(c);
}

// One field of a rectangle the platform fills; 0 without a channel or on failure.
template <typename Field>
int32_t RectPart(REALobject instance, ComponentResult (*get)(SGChannel, Rect*), Field field) {
  return Strict<int32_t>(instance, VideoOf, 0, 0, 0, [&](SGChannel c, int32_t* out) {
    Rect r{};
    const ComponentResult e = get(c, &r);
    *out = field(r);
    return e;
  });
}

int32_t Left(const Rect& r) { return r.left; }
int32_t Top(const Rect& r) { return r.top; }
int32_t Width(const Rect& r) { return int32_t(r.right) - int32_t(r.left); }
int32_t Height(const Rect& r) { return int32_t(r.bottom) - int32_t(r.top); }

// Rectangle fields are 16 bits: each argument and each sum wraps.
Rect WrappedRect(int32_t left, int32_t top, int32_t width, int32_t height) {
  Rect r;
  r.top = static_cast<int16_t>(top);
  r.left = static_cast<int16_t>(left);
  r.bottom = static_cast<int16_t>(static_cast<uint16_t>(top) + static_cast<uint16_t>(height));
  r.right = static_cast<int16_t>(static_cast<uint16_t>(left) + static_cast<uint16_t>(width));
  return r;
}

void SetRect(REALobject instance, int32_t left, int32_t top, int32_t width, int32_t height,
             ComponentResult (*set)(SGChannel, const Rect*)) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  const Rect r = WrappedRect(left, top, width, height);
  if (!d->videoChannel) return;
  // The next frame begins a new sequence from the channel's new description.
  ClearDecompression(instance);
  d->lastError = set(d->videoChannel, &r);
}

}  // namespace

// A rate whose 16.16 form does not fit 32 bits is saturated to the nearest rate that
// does; the truncation toward zero stays for every rate that fits.
Fixed FrameRateToFixed(double rate) {
  const double scaled = rate * 65536.0;
  if (scaled >= 2147483647.0) return INT32_MAX;
  if (scaled <= -2147483648.0) return INT32_MIN;
  return static_cast<Fixed>(scaled);
}

int32_t GetMaximumVideoSizeWidth(REALobject instance, uintptr_t) {
  return RectPart(instance, SGGetSrcVideoBounds, Width);
}
int32_t GetMaximumVideoSizeHeight(REALobject instance, uintptr_t) {
  return RectPart(instance, SGGetSrcVideoBounds, Height);
}

REALstring GetVideoCompressor(REALobject instance, uintptr_t) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  // Guarded by the grabber, not the channel: without a video channel the platform is
  // asked about channel 0 and answers for itself.
  if (!d->grabber) return nullptr;
  OSType type = 0;
  d->lastError = SGGetVideoCompressorType(d->videoChannel, &type);
  return d->lastError == noErr ? REALBuildOSTypeString(type) : nullptr;
}

void SetVideoCompressor(REALobject instance, uintptr_t, REALstring value) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber || !value) return;
  d->lastError = SGSetVideoCompressorType(d->videoChannel, REALstringToOSType(value));
}

int32_t GetRequestedDataRate(REALobject instance, uintptr_t) {
  return Strict<int32_t>(instance, VideoOf, -2, -2, 0, SGChannelGetRequestedDataRate);
}
void SetRequestedDataRate(REALobject instance, uintptr_t, int32_t value) {
  Set(instance, VideoOf, [&](SGChannel c) { return SGChannelSetRequestedDataRate(c, value); });
}

int32_t GetMaxFrameRate(REALobject instance, uintptr_t) {
  return Strict<int32_t>(instance, VideoOf, -2, -2, 0, SGGetChannelMaxFrames);
}
void SetMaxFrameRate(REALobject instance, uintptr_t, int32_t value) {
  Set(instance, VideoOf, [&](SGChannel c) { return SGSetChannelMaxFrames(c, value); });
}

int32_t GetVideoPlayFlags(REALobject instance, uintptr_t) {
  return Lenient<int32_t>(instance, GrabberData(instance)->videoChannel, SGGetChannelPlayFlags);
}
void SetVideoPlayFlags(REALobject instance, uintptr_t, int32_t value) {
  Set(instance, VideoOf, [&](SGChannel c) { return SGSetChannelPlayFlags(c, value); });
}
int32_t GetSoundPlayFlags(REALobject instance, uintptr_t) {
  return Lenient<int32_t>(instance, GrabberData(instance)->audioChannel, SGGetChannelPlayFlags);
}
void SetSoundPlayFlags(REALobject instance, uintptr_t, int32_t value) {
  Set(instance, AudioOf, [&](SGChannel c) { return SGSetChannelPlayFlags(c, value); });
}

int32_t GetSoundVolume(REALobject instance, uintptr_t) {
  return Lenient<int16_t>(instance, GrabberData(instance)->audioChannel, SGGetChannelVolume);
}
void SetSoundVolume(REALobject instance, uintptr_t, int32_t value) {
  Set(instance, AudioOf, [&](SGChannel c) { return SGSetChannelVolume(c, static_cast<int16_t>(value)); });
}

int32_t GetDataRate(REALobject instance, uintptr_t) {
  return Lenient<int32_t>(instance, GrabberData(instance)->audioChannel, SGGetDataRate);
}
int32_t GetVideoTimeScale(REALobject instance, uintptr_t) {
  return Lenient<TimeScale>(instance, GrabberData(instance)->videoChannel, SGGetChannelTimeScale);
}
int32_t GetSoundTimeScale(REALobject instance, uintptr_t) {
  return Lenient<TimeScale>(instance, GrabberData(instance)->audioChannel, SGGetChannelTimeScale);
}

double GetFrameRate(REALobject instance, uintptr_t) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->videoChannel) return -2.0;
  Fixed rate = 0;
  d->lastError = SGGetFrameRate(d->videoChannel, &rate);
  return d->lastError == noErr ? double(rate) * (1.0 / 65536.0) : -2.0;
}

void SetFrameRate(REALobject instance, uintptr_t, double value) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->videoChannel) return;
  // A NaN names no rate at all: refused here rather than passed on as some number.
  if (std::isnan(value)) {
    d->lastError = paramErr;
    return;
  }
  d->lastError = SGSetFrameRate(d->videoChannel, FrameRateToFixed(value));
}

int32_t GetTimeRemaining(REALobject instance, uintptr_t) {
  return Lenient<int32_t>(instance, GrabberData(instance)->grabber, SGGetTimeRemaining);
}

double GetStorageSpaceRemaining(REALobject instance, uintptr_t) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber) return -1.0;
  int64_t bytes64 = 0;
  d->lastError = SGGetStorageSpaceRemaining64(d->grabber, &bytes64);
  if (d->lastError == noErr) return double(bytes64);
  // The 32-bit count is unsigned: 3 GB is not a negative number.
  uint32_t bytes = 0;
  d->lastError = SGGetStorageSpaceRemaining(d->grabber, &bytes);
  return double(bytes);
}

int32_t GetMaximumRecordTime(REALobject instance, uintptr_t) {
  return Lenient<int32_t>(instance, GrabberData(instance)->grabber, [](SeqGrabComponent s, int32_t* out) {
    uint32_t ticks = 0xFFFFFFFFu;
    const ComponentResult e = SGGetMaximumRecordTime(s, &ticks);
    *out = static_cast<int32_t>(ticks);
    return e;
  });
}
void SetMaximumRecordTime(REALobject instance, uintptr_t, int32_t value) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (d->grabber) d->lastError = SGSetMaximumRecordTime(d->grabber, static_cast<uint32_t>(value));
}

int32_t GetVideoUsage(REALobject instance, uintptr_t) {
  return Strict<int32_t>(instance, VideoOf, -1, -1, 0, SGGetChannelUsage);
}
void SetVideoUsage(REALobject instance, uintptr_t, int32_t value) {
  Set(instance, VideoOf, [&](SGChannel c) { return SGSetChannelUsage(c, value); });
}
int32_t GetAudioUsage(REALobject instance, uintptr_t) {
  return Strict<int32_t>(instance, AudioOf, -1, -1, 0, SGGetChannelUsage);
}
void SetAudioUsage(REALobject instance, uintptr_t, int32_t value) {
  Set(instance, AudioOf, [&](SGChannel c) { return SGSetChannelUsage(c, value); });
}

int32_t GetVideoLeft(REALobject instance, uintptr_t) { return RectPart(instance, SGGetVideoRect, Left); }
int32_t GetVideoTop(REALobject instance, uintptr_t) { return RectPart(instance, SGGetVideoRect, Top); }
int32_t GetVideoWidth(REALobject instance, uintptr_t) { return RectPart(instance, SGGetVideoRect, Width); }
int32_t GetVideoHeight(REALobject instance, uintptr_t) { return RectPart(instance, SGGetVideoRect, Height); }
int32_t GetVideoChannelLeft(REALobject instance, uintptr_t) { return RectPart(instance, SGGetChannelBounds, Left); }
int32_t GetVideoChannelTop(REALobject instance, uintptr_t) { return RectPart(instance, SGGetChannelBounds, Top); }
int32_t GetVideoChannelWidth(REALobject instance, uintptr_t) {
  return RectPart(instance, SGGetChannelBounds, Width);
}
int32_t GetVideoChannelHeight(REALobject instance, uintptr_t) {
  return RectPart(instance, SGGetChannelBounds, Height);
}

void SetVideoChannelSize(REALobject instance, int32_t left, int32_t top, int32_t width, int32_t height) {
  SetRect(instance, left, top, width, height, SGSetChannelBounds);
}
void SetVideoSize(REALobject instance, int32_t left, int32_t top, int32_t width, int32_t height) {
  SetRect(instance, left, top, width, height, SGSetVideoRect);
}
