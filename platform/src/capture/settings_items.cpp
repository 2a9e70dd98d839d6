// A channel's settings as items: the values a channel has, and the items that carry
// them, each of a fixed size, big-endian. Each setting is one row of kTable.
#include "capture/channel_settings.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace capvox::platform::capture::settings {
namespace {

// How a value of type T is held in an item.
template <typename T>
struct Field;
template <>
struct Field<int16_t> {
  static constexpr size_t size = 2;
  static void put(Writer& w, int16_t x) { w.u16(uint16_t(x)); }
  static int16_t get(Reader& r) { return int16_t(r.u16()); }
};
template <>
struct Field<int32_t> {
  static constexpr size_t size = 4;
  static void put(Writer& w, int32_t x) { w.u32(uint32_t(x)); }
  static int32_t get(Reader& r) { return int32_t(r.u32()); }
};
template <>
struct Field<uint32_t> {
  static constexpr size_t size = 4;
  static void put(Writer& w, uint32_t x) { w.u32(x); }
  static uint32_t get(Reader& r) { return r.u32(); }
};

// A value the channel holds as it is: member V of Values, member C of Channel.
template <auto V, auto C>
constexpr Setting plain(OSType type, Setting::Carrier on) {
  using T = std::remove_cvref_t<decltype(std::declval<Values&>().*V)>;
  return {type,
          on,
          Field<T>::size,
          [](const Channel& c, Values& v) { v.*V = c.*C; },
          [](const Values& v, Writer& w) { Field<T>::put(w, v.*V); },
          [](Reader& r, Incoming& in) {
            in.v.*V = Field<T>::get(r);
            return true;
          },
          nullptr,
          [](Channel& c, const Values& v) { c.*C = v.*V; }};
}

constexpr auto kEvery = Setting::kEvery, kVideo = Setting::kVideo, kSound = Setting::kSound;

constexpr Setting kTable[] = {
    {kType, kEvery, 4, [](const Channel& c, Values& v) { v.type = c.type; },
     [](const Values& v, Writer& w) { w.u32(v.type); }, [](Reader& r, Incoming& in) { return r.u32() == in.v.type; },
     nullptr, nullptr},
    // By name, looked up once every item is read. Its input is selected with it, before
    // the channel changes, so a device refusing the input leaves the channel as it was.
    {kDevice, kEvery, 0,
     [](const Channel& c, Values& v) {
       v.camera = c.camera;
       v.microphone = c.microphone;
     },
     [](const Values& v, Writer& w) {
       const std::string name = v.device().name();
       w.bytes(name.data(), name.size());
     },
     [](Reader& r, Incoming& in) {
       if (!r.left() || r.left() > 255) return false;
       in.device = std::string(reinterpret_cast<const char*>(r.here()), r.left());
       return true;
     },
     [](Channel& c, const Values& v) -> OSErr {
       Device& dev = v.camera ? static_cast<Device&>(*v.camera) : static_cast<Device&>(*v.microphone);
       if (v.input >= 0 && v.input != dev.input())
         if (OSErr e = dev.select_input(v.input)) return e;
       if (c.is_video()) {
         if (v.camera != c.camera) {
           if (auto vd = instances().get(c.digitizer)) vd->device = v.camera;
           c.camera = v.camera;
         }
       } else if (v.microphone != c.microphone) {
         close_sound_driver(c);
         c.microphone = v.microphone;
       }
       return noErr;
     },
     nullptr},
    {kInput, kEvery, 2,
     [](const Channel&, Values& v) { v.input = v.device().inputs().empty() ? -1 : v.device().input(); },
     [](const Values& v, Writer& w) { w.u16(uint16_t(int16_t(v.input))); },
     [](Reader& r, Incoming& in) {
       in.input = int16_t(r.u16());
       return true;
     },
     nullptr, nullptr},
    plain<&Values::usage, &Channel::usage>(kUsage, kEvery),
    plain<&Values::play_flags, &Channel::play_flags>(kPlayFlags, kEvery),
    {kBounds, kEvery, 8, [](const Channel& c, Values& v) { v.bounds = c.bounds; },
     [](const Values& v, Writer& w) { w.rect(v.bounds); },
     [](Reader& r, Incoming& in) {
       in.v.bounds = r.rect();
       return true;
     },
     nullptr,
     [](Channel& c, const Values& v) {
       c.bounds = v.bounds;
       c.bounds_asked = true;
     }},
    plain<&Values::requested_rate, &Channel::requested_rate>(kDataRate, kEvery),
    {kVideoRect, kVideo, 8, [](const Channel& c, Values& v) { v.video_rect = c.video_rect; },
     [](const Values& v, Writer& w) { w.rect(v.video_rect); },
     [](Reader& r, Incoming& in) {
       in.v.video_rect = r.rect();
       in.rect_given = true;
       return true;
     },
     nullptr, [](Channel& c, const Values& v) { c.video_rect = v.video_rect; }},
    plain<&Values::compressor, &Channel::compressor>(kCompressor, kVideo),
    {kFrameRate, kVideo, 4, [](const Channel& c, Values& v) { v.frame_rate = c.frame_rate; },
     [](const Values& v, Writer& w) { w.u32(uint32_t(v.frame_rate)); },
     [](Reader& r, Incoming& in) {
       in.v.frame_rate = Fixed(r.u32());
       return true;
     },
     nullptr,
     [](Channel& c, const Values& v) {
       if (v.frame_rate != c.frame_rate) c.rate_asked = true;
       set_frame_rate(c, v.frame_rate);
     }},
    plain<&Values::max_frames, &Channel::max_frames>(kMaxFrames, kVideo),
    {kControls, kVideo, 26, [](const Channel& c, Values& v) { v.controls = c.camera->controls(); },
     [](const Values& v, Writer& w) { w.controls(v.controls); },
     [](Reader& r, Incoming& in) {
       in.v.controls = r.controls();
       return true;
     },
     [](Channel& c, const Values& v) -> OSErr {
       if (v.controls == c.camera->controls()) return noErr;
       return c.camera->set_controls(v.controls);
     },
     nullptr},
    plain<&Values::volume, &Channel::volume>(kVolume, kSound),
    plain<&Values::sound_rate, &Channel::sound_rate>(kSoundRate, kSound),
    plain<&Values::sample_size, &Channel::sample_size>(kSampleSize, kSound),
    plain<&Values::num_channels, &Channel::num_channels>(kChannels, kSound),
    plain<&Values::compression, &Channel::compression>(kCompression, kSound),
    plain<&Values::chunk, &Channel::chunk_seconds>(kChunk, kSound),
    // Any number of rates, up to 64.
    {kExtraRates, kSound, 0, [](const Channel& c, Values& v) { v.extra_rates = c.extra_rates; },
     [](const Values& v, Writer& w) {
       for (uint32_t r : v.extra_rates) w.u32(r);
     },
     [](Reader& r, Incoming& in) {
       if (r.left() % 4 || r.left() > 4 * 64) return false;
       in.v.extra_rates.clear();
       while (r.left()) in.v.extra_rates.push_back(r.u32());
       return true;
     },
     nullptr, [](Channel& c, const Values& v) { c.extra_rates = v.extra_rates; }},
    // Last, and only when it is not the default (bars): see Setting::written.
    {kFit, kVideo, 4, [](const Channel& c, Values& v) { v.fit = c.fit; },
     [](const Values& v, Writer& w) { w.u32(uint32_t(v.fit)); },
     [](Reader& r, Incoming& in) {
       in.v.fit = int32_t(r.u32());
       return true;
     },
     nullptr, [](Channel& c, const Values& v) { c.fit = v.fit; },
     [](const Values& v) { return v.fit != kCapvoxFitBars; }},
};

}  // namespace

const std::span<const Setting> kSettings = kTable;

const Setting* setting_of(OSType t, bool video) {
  for (const Setting& s : kSettings)
    if (s.type == t) return s.carried(video) ? &s : nullptr;
  return nullptr;
}

Values values_of(const Channel& c) {
  Values v;
  for (const Setting& s : kSettings)
    if (s.carried(c.is_video())) s.of(c, v);
  return v;
}

// Values of a channel made new on its kind's first device.
OSErr default_values(OSType type, Values& v) {
  Channel c;
  c.type = type;
  c.usage = seqGrabRecordUsage | seqGrabPreviewUsage;
  if (type == VideoMediaType) {
    if (video_sources().empty()) return noDeviceForChannel;
    c.camera = video_sources().front();
    VideoFormat f = c.camera->format();
    // Rect runs top, left, bottom, right, so a 640 by 480 camera gives {0, 0, 480, 640}.
    c.video_rect = Rect{0, 0, int16_t(f.height), int16_t(f.width)};
  } else if (type == SoundMediaType) {
    if (sound_sources().empty()) return noDeviceForChannel;
    c.microphone = sound_sources().front();
    // A device reporting 0 channels gives 1, and one with 6 gives 2.
    c.num_channels = int16_t(std::clamp(c.microphone->channels(), 1, 2));
  } else {
    return paramErr;
  }
  // v is written only on success; the error returns leave it untouched.
  v = values_of(c);
  return noErr;
}

UserDataItem item_of(const Setting& s, const Values& v) {
  Writer w;
  s.put(v, w);
  return {s.type, w.take()};
}

UserDataItems items_of(const Values& v) {
  UserDataItems items;
  for (const Setting& s : kSettings)
    if (s.carried(v.type == VideoMediaType) && (!s.written || s.written(v))) items.push_back(item_of(s, v));
  return items;
}

}  // namespace capvox::platform::capture::settings
