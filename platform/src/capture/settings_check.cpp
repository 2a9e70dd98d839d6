// Settings read over a channel's values, every value checked before anything is
// applied: a duplicate or misshapen item, a value out of range or an input the device
// lacks refuses them all.
#include "capture/channel_settings.h"

#include <algorithm>
#include <optional>

namespace capvox::platform::capture::settings {
namespace {

// Limits only the size of the bounds: check() passes origin as false for them, so they may start
// at negative coordinates.
constexpr int kMaxSide = 4096;

// Gives the first match in list order. An unknown name and a device that is listed but unavailable
// both give null, so read_items treats the two alike.
template <typename List>
std::shared_ptr<typename List::value_type::element_type> device_named(const List& list, const std::string& name) {
  for (auto& d : list)
    if (d->name() == name && d->available() && !(d->flags() & sgDeviceNameFlagDeviceUnavailable)) return d;
  return nullptr;
}

// Gamma is 16.16 fixed point: above 0 and up to 10.0, which is 655360.
bool gamma_ok(int32_t g) { return g > 0 && g <= 10 * 65536; }

// With origin set, the rectangle must also lie inside 0,0 to maxW,maxH. For a 640 wide source,
// left 10 and right 650 pass the width test at 640 but fail here, as 650 > 640.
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
    if (v.fit != kCapvoxFitBars && v.fit != kCapvoxFitCrop && v.fit != kCapvoxFitStretch) return paramErr;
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
  Incoming in(v);
  const Rect ownRect = v.video_rect;
  for (auto& it : items) {
    if (std::find(seen.begin(), seen.end(), it.type) != seen.end()) return paramErr;
    seen.push_back(it.type);
    const Setting* s = setting_of(it.type, video);
    if (!s || (s->size && it.data.size() != s->size)) return paramErr;
    Reader r(it.data);
    if (!s->get(r, in)) return paramErr;
  }
  // A device that is not here keeps the channel's, with its input.
  bool deviceKept = true;
  if (in.device) {
    if (video) {
      if (auto cam = device_named(video_sources(), *in.device)) {
        deviceKept = cam == v.camera;
        v.camera = cam;
      } else {
        // The rectangle was of the other camera's picture: the channel keeps its own.
        in.input.reset();
        v.video_rect = ownRect;
        in.rect_given = false;
      }
    } else if (auto mic = device_named(sound_sources(), *in.device)) {
      deviceKept = mic == v.microphone;
      v.microphone = mic;
    } else {
      in.input.reset();
    }
  }
  if (!deviceKept) {
    v.input = v.device().inputs().empty() ? -1 : v.device().input();
    if (video) {
      if (!in.rect_given) {
        VideoFormat f = v.camera->format();
        v.video_rect = Rect{0, 0, int16_t(f.height), int16_t(f.width)};
      }
      if (!std::count(seen.begin(), seen.end(), kControls)) v.controls = v.camera->controls();
    }
  }
  if (in.input) v.input = *in.input;
  return check(v);
}

}  // namespace capvox::platform::capture::settings
