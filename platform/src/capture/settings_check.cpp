// Settings read over a channel's values, every value checked before anything is
// applied: a duplicate or misshapen item, a value out of range or an input the device
// lacks refuses them all.
#include "capture/channel_settings.h"

#include <algorithm>
#include <optional>

namespace capvox::platform::capture::settings {
namespace {

constexpr int kMaxSide = 4096;

template <typename List>
std::shared_ptr<typename List::value_type::element_type> device_named(const List& list, const std::string& name) {
  for (auto& d : list)
    if (d->name() == name && d->available() && !(d->flags() & sgDeviceNameFlagDeviceUnavailable)) return d;
  return nullptr;
}

bool gamma_ok(int32_t g) { return g > 0 && g <= 10 * 65536; }

bool rect_ok(const Rect& r, int maxW, int maxH, bool origin) {
  int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0 || w > maxW || h > maxH) return false;
  return !origin || (r.left >= 0 && r.top >= 0 && r.right <= maxW && r.bottom <= maxH);
}

// Every value is one the channel takes.
OSErr check(const Values& v) {
  if (!rect_ok(v.bounds, kMaxSide, kMaxSide, false)) return paramErr;
  if (v.requested_rate < 0) return paramErr;
  int inputs = int(v.device().inputs().size());
  if (inputs ? (v.input < 0 || v.input >= inputs) : v.input != -1) return paramErr;
  if (v.type == VideoMediaType) {
    VideoFormat f = v.camera->format();
    if (!rect_ok(v.video_rect, f.width, f.height, true)) return paramErr;
    if (!known_compressor(v.compressor)) return paramErr;
    if (v.frame_rate < 0 || v.max_frames < -1) return paramErr;
    for (int32_t g : v.controls.gamma)
      if (!gamma_ok(g)) return paramErr;
  } else {
    for (uint32_t r : v.extra_rates)
      if (r == 0) return paramErr;
    Channel probe;
    probe.type = SoundMediaType;
    probe.microphone = v.microphone;
    if (v.sound_rate && !valid_sound_rate(probe, v.sound_rate, v.extra_rates)) return paramErr;
    if (!valid_sound_format(v.sample_size, v.num_channels, v.compression)) return paramErr;
    if (!valid_chunk(v.chunk)) return paramErr;
  }
  return noErr;
}

}  // namespace

// Reads the items over `v` and checks the result.
OSErr read_items(const UserDataItems& items, Values& v) {
  const bool video = v.type == VideoMediaType;
  std::vector<OSType> seen;
  std::optional<std::string> device;
  std::optional<int> input;
  bool rectGiven = false;
  const Rect ownRect = v.video_rect;
  for (auto& it : items) {
    if (std::find(seen.begin(), seen.end(), it.type) != seen.end()) return paramErr;
    seen.push_back(it.type);
    if (it.type == kDevice) {
      if (it.data.empty() || it.data.size() > 255) return paramErr;
      device = std::string(it.data.begin(), it.data.end());
      continue;
    }
    if (it.type == kExtraRates && !video) {
      if (it.data.size() % 4 || it.data.size() > 4 * 64) return paramErr;
      Reader r(it.data);
      v.extra_rates.clear();
      while (r.left()) v.extra_rates.push_back(r.u32());
      continue;
    }
    size_t size = expected_size(it.type, video);
    if (!size || it.data.size() != size) return paramErr;
    Reader r(it.data);
    switch (it.type) {
      case kType:
        if (r.u32() != v.type) return paramErr;
        break;
      case kInput: input = int16_t(r.u16()); break;
      case kUsage: v.usage = int32_t(r.u32()); break;
      case kPlayFlags: v.play_flags = int32_t(r.u32()); break;
      case kBounds: v.bounds = r.rect(); break;
      case kDataRate: v.requested_rate = int32_t(r.u32()); break;
      case kVideoRect: v.video_rect = r.rect(), rectGiven = true; break;
      case kCompressor: v.compressor = r.u32(); break;
      case kFrameRate: v.frame_rate = Fixed(r.u32()); break;
      case kMaxFrames: v.max_frames = int32_t(r.u32()); break;
      case kControls: {
        ImageControls& c = v.controls;
        c.brightness = r.u16(), c.contrast = r.u16(), c.hue = r.u16(), c.saturation = r.u16();
        c.sharpness = r.u16(), c.white_level = r.u16(), c.black_level = r.u16();
        for (int32_t& g : c.gamma) g = int32_t(r.u32());
        break;
      }
      case kVolume: v.volume = int16_t(r.u16()); break;
      case kSoundRate: v.sound_rate = r.u32(); break;
      case kSampleSize: v.sample_size = int16_t(r.u16()); break;
      case kChannels: v.num_channels = int16_t(r.u16()); break;
      case kCompression: v.compression = r.u32(); break;
      case kChunk: v.chunk = int32_t(r.u32()); break;
    }
  }
  // A device that is not here keeps the channel's, with its input.
  bool deviceKept = true;
  if (device) {
    if (video) {
      if (auto cam = device_named(video_sources(), *device)) {
        deviceKept = cam == v.camera;
        v.camera = cam;
      } else {
        // The rectangle was of the other camera's picture: the channel keeps its own.
        input.reset();
        v.video_rect = ownRect;
        rectGiven = false;
      }
    } else if (auto mic = device_named(sound_sources(), *device)) {
      deviceKept = mic == v.microphone;
      v.microphone = mic;
    } else {
      input.reset();
    }
  }
  if (!deviceKept) {
    v.input = v.device().inputs().empty() ? -1 : v.device().input();
    if (video) {
      if (!rectGiven) {
        VideoFormat f = v.camera->format();
        v.video_rect = Rect{0, 0, int16_t(f.height), int16_t(f.width)};
      }
      if (!std::count(seen.begin(), seen.end(), kControls)) v.controls = v.camera->controls();
    }
  }
  if (input) v.input = *input;
  return check(v);
}

}  // namespace capvox::platform::capture::settings
