// Channel calls: usage, geometry, compressor, rates, flags, volume, time scale, sample
// descriptions and additional sound rates. Every value set reads back as set; a call
// that only one kind of channel answers gets badComponentSelector from the other.
#include "capture/internal.h"

#include "trace.h"

#include <cstring>

namespace capvox::platform::capture {
namespace {

// The longest side bounds may have, itself allowed: 4096 passes and 4097 is paramErr.
constexpr int kMaxSide = 4096;
// The constant is unsigned and above INT32_MAX, so the cast makes it the negative result
// -2147450878, which callers testing for non-zero still see as an error.
const ComponentResult kNotThisKind = static_cast<ComponentResult>(badComponentSelector);

// Fails for an id that is not in the table and for a channel already disposed but still held
// there, then also when the owning grabber cannot be found, with that lookup's error. The grabber
// itself is dropped. `c` may be set even on failure, so use it only after noErr.
ComponentResult find_channel(SGChannel id, std::shared_ptr<Channel>& c) {
  c = channels().get(id);
  if (!c || c->disposed) return badSGChannel;
  std::shared_ptr<Grabber> g;
  return grabber_of_channel(*c, g);
}

// A rectangle passed in, as the call log records it: top, left, bottom, right (0s for none).
#define RECT_VALUES(r) v(r ? r->top : 0), v(r ? r->left : 0), v(r ? r->bottom : 0), v(r ? r->right : 0)

// Writes a length byte and then the text, with no terminating zero: "JPEG" becomes 4, J, P, E, G.
// Text longer than cap - 1 is cut, so a 35-character name in a 32-byte field keeps 31. Bytes after
// the text are left alone. `cap` must be at least 1, or cap - 1 wraps around.
void set_pascal(uint8_t* dst, size_t cap, const char* s) {
  size_t n = std::min(std::strlen(s), cap - 1);
  dst[0] = uint8_t(n);
  std::memcpy(dst + 1, s, n);
}

// Replaces the handle's contents with the record.
ComponentResult store(Handle h, const void* record, size_t size) {
  // Resizing can move the block, so *h is read only afterwards, and only once MemError has shown
  // that the new size was granted.
  SetHandleSize(h, Size(size));
  if (OSErr e = MemError()) return e;
  std::memcpy(*h, record, size);
  return noErr;
}

}  // namespace

void fill_image_description(const Channel& c, ImageDescription* d) {
  std::memset(d, 0, sizeof *d);
  d->idSize = sizeof(ImageDescription);
  d->cType = frame_codec(c);
  d->version = 1;
  d->revisionLevel = 1;
  d->vendor = static_cast<int32_t>(FourCC("cpvx"));
  d->spatialQuality = codecNormalQuality;
  d->width = c.run.frame_width ? c.run.frame_width : static_cast<int16_t>(c.bounds.right - c.bounds.left);
  d->height = c.run.frame_height ? c.run.frame_height : static_cast<int16_t>(c.bounds.bottom - c.bounds.top);
  d->hRes = d->vRes = 72 << 16;
  d->frameCount = 1;
  if (frame_codec(c) == FourCC("jpeg")) {
    set_pascal(d->name, sizeof d->name, "JPEG");
    d->depth = 24;
  } else if (frame_codec(c) == FourCC("raw ")) {
    set_pascal(d->name, sizeof d->name, "None");
    d->depth = 32;
  } else if (frame_codec(c) == FourCC("yuvs")) {
    set_pascal(d->name, sizeof d->name, "Component Y'CbCr 8-bit 4:2:2 (yuvs)");
    d->depth = 24;
  } else {
    set_pascal(d->name, sizeof d->name, "Component Y'CbCr 8-bit 4:2:2");
    d->depth = 24;
  }
  d->clutID = -1;
}

}  // namespace capvox::platform::capture

using namespace capvox::platform;
using namespace capvox::platform::capture;

// Needs the channel id in a parameter named `c` and declares `ch` in the caller's scope, so it
// stands as a statement of its own, before anything that uses `ch`. The shared pointer keeps the
// channel object alive until the call returns.
#define FIND_CHANNEL()          \
  std::shared_ptr<Channel> ch; \
  if (ComponentResult e_ = find_channel(c, ch)) return e_
// Goes after FIND_CHANNEL, since it dereferences `ch`, and ahead of the argument checks: the wrong
// kind of channel gets badComponentSelector even when the pointer passed is null.
#define VIDEO_ONLY() \
  if (!ch->is_video()) return kNotThisKind
#define SOUND_ONLY() \
  if (ch->is_video()) return kNotThisKind

extern "C" {

ComponentResult SGSetChannelUsage(SGChannel c, int32_t usage) {
  PLATFORM_ENTER(ComponentResult, "SGSetChannelUsage", v(c), v(usage));
  FIND_CHANNEL();
  if (grabber_running(*ch)) return cantDoThatInCurrentMode;
  ch->usage = usage;
  return noErr;
}

ComponentResult SGGetChannelUsage(SGChannel c, int32_t* usage) {
  PLATFORM_ENTER(ComponentResult, "SGGetChannelUsage", v(c), v(usage));
  FIND_CHANNEL();
  if (!usage) return paramErr;
  *usage = ch->usage;
  return noErr;
}

ComponentResult SGSetChannelBounds(SGChannel c, const Rect* bounds) {
  PLATFORM_ENTER(ComponentResult, "SGSetChannelBounds", v(c), RECT_VALUES(bounds));
  FIND_CHANNEL();
  if (!bounds) return paramErr;
  int w = bounds->right - bounds->left, h = bounds->bottom - bounds->top;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return paramErr;
  ch->bounds = *bounds;
  ch->bounds_asked = true;
  return noErr;
}

ComponentResult SGGetChannelBounds(SGChannel c, Rect* bounds) {
  PLATFORM_ENTER(ComponentResult, "SGGetChannelBounds", v(c), v(bounds));
  FIND_CHANNEL();
  if (!bounds) return paramErr;
  *bounds = ch->bounds;
  return noErr;
}

ComponentResult SGSetVideoRect(SGChannel c, const Rect* r) {
  PLATFORM_ENTER(ComponentResult, "SGSetVideoRect", v(c), RECT_VALUES(r));
  FIND_CHANNEL();
  VIDEO_ONLY();
  if (!r) return paramErr;
  // The rectangle has to lie inside the camera's present format, with right and bottom exclusive:
  // at 640x480, right 640 is accepted and 641 is not. An empty rectangle is refused too.
  VideoFormat f = ch->camera->format();
  if (r->left < 0 || r->top < 0 || r->right > f.width || r->bottom > f.height || r->right <= r->left ||
      r->bottom <= r->top)
    return paramErr;
  ch->video_rect = *r;
  return noErr;
}

ComponentResult SGGetVideoRect(SGChannel c, Rect* r) {
  PLATFORM_ENTER(ComponentResult, "SGGetVideoRect", v(c), v(r));
  FIND_CHANNEL();
  VIDEO_ONLY();
  if (!r) return paramErr;
  *r = ch->video_rect;
  return noErr;
}

ComponentResult SGGetSrcVideoBounds(SGChannel c, Rect* r) {
  PLATFORM_ENTER(ComponentResult, "SGGetSrcVideoBounds", v(c), v(r));
  FIND_CHANNEL();
  VIDEO_ONLY();
  if (!r) return paramErr;
  // Rect's order is top, left, bottom, right, so the height comes before the width: 640x480
  // answers {0, 0, 480, 640}.
  VideoFormat f = ch->camera->format();
  *r = Rect{0, 0, int16_t(f.height), int16_t(f.width)};
  return noErr;
}

ComponentResult SGSetVideoCompressorType(SGChannel c, OSType compressorType) {
  PLATFORM_ENTER(ComponentResult, "SGSetVideoCompressorType", v(c), v(compressorType));
  FIND_CHANNEL();
  VIDEO_ONLY();
  // Checked ahead of the running state, so an unknown type gets noCodecErr whether or not the
  // grabber runs.
  if (!known_compressor(compressorType)) return noCodecErr;
  // The sample description would change under a running consumer.
  if (grabber_running(*ch)) return cantDoThatInCurrentMode;
  ch->compressor = compressorType;
  return noErr;
}

ComponentResult SGGetVideoCompressorType(SGChannel c, OSType* compressorType) {
  PLATFORM_ENTER(ComponentResult, "SGGetVideoCompressorType", v(c), v(compressorType));
  FIND_CHANNEL();
  VIDEO_ONLY();
  if (!compressorType) return paramErr;
  *compressorType = ch->compressor;
  return noErr;
}

ComponentResult SGChannelSetRequestedDataRate(SGChannel c, int32_t bytesPerSecond) {
  PLATFORM_ENTER(ComponentResult, "SGChannelSetRequestedDataRate", v(c), v(bytesPerSecond));
  FIND_CHANNEL();
  if (bytesPerSecond < 0) return paramErr;
  ch->requested_rate = bytesPerSecond;
  return noErr;
}

ComponentResult SGChannelGetRequestedDataRate(SGChannel c, int32_t* bytesPerSecond) {
  PLATFORM_ENTER(ComponentResult, "SGChannelGetRequestedDataRate", v(c), v(bytesPerSecond));
  FIND_CHANNEL();
  if (!bytesPerSecond) return paramErr;
  *bytesPerSecond = ch->requested_rate;
  return noErr;
}

ComponentResult SGSetChannelMaxFrames(SGChannel c, int32_t frameCount) {
  PLATFORM_ENTER(ComponentResult, "SGSetChannelMaxFrames", v(c), v(frameCount));
  FIND_CHANNEL();
  VIDEO_ONLY();
  // -1 is the one negative count accepted; 0 is accepted as well.
  if (frameCount < -1) return paramErr;
  ch->max_frames = frameCount;
  return noErr;
}

ComponentResult SGGetChannelMaxFrames(SGChannel c, int32_t* frameCount) {
  PLATFORM_ENTER(ComponentResult, "SGGetChannelMaxFrames", v(c), v(frameCount));
  FIND_CHANNEL();
  VIDEO_ONLY();
  if (!frameCount) return paramErr;
  *frameCount = ch->max_frames;
  return noErr;
}

ComponentResult SGSetFrameRate(SGChannel c, Fixed frameRate) {
  PLATFORM_ENTER(ComponentResult, "SGSetFrameRate", v(c), v(frameRate));
  FIND_CHANNEL();
  VIDEO_ONLY();
  if (frameRate < 0) return paramErr;
  set_frame_rate(*ch, frameRate);
  ch->rate_asked = true;
  return noErr;
}

ComponentResult SGGetFrameRate(SGChannel c, Fixed* frameRate) {
  PLATFORM_ENTER(ComponentResult, "SGGetFrameRate", v(c), v(frameRate));
  FIND_CHANNEL();
  VIDEO_ONLY();
  if (!frameRate) return paramErr;
  *frameRate = ch->frame_rate;
  return noErr;
}

ComponentResult SGSetChannelPlayFlags(SGChannel c, int32_t playFlags) {
  PLATFORM_ENTER(ComponentResult, "SGSetChannelPlayFlags", v(c), v(playFlags));
  FIND_CHANNEL();
  ch->play_flags = playFlags;
  return noErr;
}

ComponentResult SGGetChannelPlayFlags(SGChannel c, int32_t* playFlags) {
  PLATFORM_ENTER(ComponentResult, "SGGetChannelPlayFlags", v(c), v(playFlags));
  FIND_CHANNEL();
  if (!playFlags) return paramErr;
  *playFlags = ch->play_flags;
  return noErr;
}

ComponentResult SGSetChannelVolume(SGChannel c, int16_t volume) {
  PLATFORM_ENTER(ComponentResult, "SGSetChannelVolume", v(c), v(volume));
  FIND_CHANNEL();
  SOUND_ONLY();
  // 256 is a volume of 1.0; -128 is muted and still remembers 0.5.
  ch->volume = volume;  // 8.8; a negative volume is muted and keeps its magnitude
  return noErr;
}

ComponentResult SGGetChannelVolume(SGChannel c, int16_t* volume) {
  PLATFORM_ENTER(ComponentResult, "SGGetChannelVolume", v(c), v(volume));
  FIND_CHANNEL();
  SOUND_ONLY();
  if (!volume) return paramErr;
  *volume = ch->volume;
  return noErr;
}

ComponentResult SGGetChannelTimeScale(SGChannel c, TimeScale* scale) {
  PLATFORM_ENTER(ComponentResult, "SGGetChannelTimeScale", v(c), v(scale));
  FIND_CHANNEL();
  if (!scale) return paramErr;
  *scale = ch->time_scale();
  return noErr;
}

ComponentResult CapvoxGetChannelDamagedFrames(SGChannel c, int64_t* frames) {
  PLATFORM_ENTER(ComponentResult, "CapvoxGetChannelDamagedFrames", v(c), v(frames));
  FIND_CHANNEL();
  VIDEO_ONLY();
  if (!frames) return paramErr;
  *frames = ch->run.damaged;
  return noErr;
}

ComponentResult CapvoxGetChannelFrameCounts(SGChannel c, CapvoxFrameCounts* counts) {
  PLATFORM_ENTER(ComponentResult, "CapvoxGetChannelFrameCounts", v(c), v(counts));
  FIND_CHANNEL();
  VIDEO_ONLY();
  if (!counts) return paramErr;
  const ChannelRun& r = ch->run;
  *counts = CapvoxFrameCounts{r.lost + r.dropped, r.thinned, r.damaged, 0, r.holes_us, r.longest_hole_us, r.unencoded};
  auto g = ch->grabber.lock();
  if (g && g->mode != Mode::Idle && !g->paused && r.streaming && ch->camera->live()) {
    const int64_t from = std::max<int64_t>(r.last_arrival_us, int64_t(r.holes_from_us));
    counts->waiting_us = std::max<int64_t>(0, int64_t(now_us()) - from);
  }
  return noErr;
}

ComponentResult CapvoxSetChannelFrameWatcher(SGChannel c, CapvoxFrameWatcherProc proc, void* refCon) {
  PLATFORM_ENTER(ComponentResult, "CapvoxSetChannelFrameWatcher", v(c), v(proc), v(refCon));
  FIND_CHANNEL();
  VIDEO_ONLY();
  ch->watcher = proc;
  ch->watcher_refcon = proc ? refCon : nullptr;
  return noErr;
}

ComponentResult CapvoxSetChannelFit(SGChannel c, int32_t fit) {
  PLATFORM_ENTER(ComponentResult, "CapvoxSetChannelFit", v(c), v(fit));
  FIND_CHANNEL();
  VIDEO_ONLY();
  if (fit != kCapvoxFitBars && fit != kCapvoxFitCrop && fit != kCapvoxFitStretch) return paramErr;
  ch->fit = fit;
  return noErr;
}

ComponentResult CapvoxGetChannelFit(SGChannel c, int32_t* fit) {
  PLATFORM_ENTER(ComponentResult, "CapvoxGetChannelFit", v(c), v(fit));
  FIND_CHANNEL();
  VIDEO_ONLY();
  if (!fit) return paramErr;
  *fit = ch->fit;
  return noErr;
}

ComponentResult SGGetDataRate(SGChannel c, int32_t* bytesPerSecond) {
  PLATFORM_ENTER(ComponentResult, "SGGetDataRate", v(c), v(bytesPerSecond));
  FIND_CHANNEL();
  // The rate is computed in 64 bits and capped before narrowing: 3000000000 reads as 2147483647,
  // not as a negative number.
  if (!bytesPerSecond) return paramErr;
  *bytesPerSecond = static_cast<int32_t>(std::min<int64_t>(channel_data_rate(*ch), INT32_MAX));
  return noErr;
}

ComponentResult SGGetChannelSampleDescription(SGChannel c, Handle sampleDesc) {
  PLATFORM_ENTER(ComponentResult, "SGGetChannelSampleDescription", v(c), v(sampleDesc));
  FIND_CHANNEL();
  if (!sampleDesc) return nilHandleErr;
  if (ch->is_video()) {
    if (!ch->in_data_proc) {
      ch->bounds_promised = true;
      ch->run.frame_width = ch->run.frame_height = 0;
    }
    ImageDescription d;
    fill_image_description(*ch, &d);
    return store(sampleDesc, &d, sizeof d);
  }
  SoundDescription d{};
  d.descSize = sizeof d;
  d.dataFormat = sound_codec(*ch);
  d.version = 0;
  d.vendor = static_cast<int32_t>(FourCC("cpvx"));
  d.numChannels = ch->num_channels;
  d.sampleSize = ch->sample_size;
  d.sampleRate = uint32_t(sound_hz(*ch)) << 16;
  return store(sampleDesc, &d, sizeof d);
}

ComponentResult SGSetAdditionalSoundRates(SGChannel c, Handle rates) {
  PLATFORM_ENTER(ComponentResult, "SGSetAdditionalSoundRates", v(c), v(rates));
  FIND_CHANNEL();
  SOUND_ONLY();
  // A null handle removes the list; an empty one ends the same way, through an empty copy.
  if (!rates) {
    ch->extra_rates.clear();
    return noErr;
  }
  Size n = GetHandleSize(rates);
  // The handle holds plain 32-bit rates in the machine's byte order, so 12 bytes are three rates
  // and 10 bytes are refused.
  if (n < 0 || n % 4 != 0) return paramErr;
  std::vector<uint32_t> copy(size_t(n) / 4);
  if (n) std::memcpy(copy.data(), *rates, size_t(n));
  // Every rate is checked in the copy first, so a refused list leaves the channel's present rates
  // as they were.
  for (uint32_t r : copy)
    if (r == 0) return paramErr;
  ch->extra_rates = std::move(copy);
  return noErr;
}

ComponentResult SGGetAdditionalSoundRates(SGChannel c, Handle* rates) {
  PLATFORM_ENTER(ComponentResult, "SGGetAdditionalSoundRates", v(c), v(rates));
  FIND_CHANNEL();
  SOUND_ONLY();
  if (!rates) return paramErr;
  *rates = nullptr;
  // No rates is a success with a null handle, so callers must test the handle as well as the
  // result.
  if (ch->extra_rates.empty()) return noErr;
  Handle h = NewHandle(Size(ch->extra_rates.size() * 4));
  // Falls back to memFullErr when MemError reports nothing, so a failed allocation cannot pass for
  // an empty list.
  if (!h) {
    OSErr e = MemError();
    return e ? e : OSErr(memFullErr);
  }
  // The caller receives a new handle with a copy of the rates and has to dispose of it; changing
  // it does not affect the channel.
  std::memcpy(*h, ch->extra_rates.data(), ch->extra_rates.size() * 4);
  *rates = h;
  return noErr;
}

VideoDigitizerComponent SGGetVideoDigitizerComponent(SGChannel c) {
  // The return value is a component and not a result code, so an error number would look like a
  // valid one. An injected fault, a failed lookup and a sound channel therefore all answer 0,
  // "none".
  if (::capvox::platform::enter("SGGetVideoDigitizerComponent", {v(c)})) return 0;
  std::shared_ptr<Channel> ch;
  if (find_channel(c, ch) || !ch->is_video()) return 0;
  return ch->digitizer;
}

}  // extern "C"
