// A channel's settings as user data. The settings routines (settings_apply.cpp) and
// the settings dialog (settings_dialog.cpp) share these steps: a channel's values as
// items of fixed sizes, big-endian, each setting one row of a table the other steps
// walk (settings_items.cpp); items read over a channel's
// values and every value checked (settings_check.cpp); and applying, which changes the
// channel only once everything was checked, so refused settings leave it as it was.
#pragma once

#include "../private.h"

#include "capture/internal.h"

#include "bigendian.h"
#include "userdata_internal.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace capvox::platform::capture::settings {

// Item types.
constexpr OSType kType = FourCC("ctyp"), kDevice = FourCC("devn"), kInput = FourCC("dinp"),
                 kUsage = FourCC("usag"), kPlayFlags = FourCC("plfl"), kBounds = FourCC("bnds"),
                 kDataRate = FourCC("drat"), kVideoRect = FourCC("vrct"), kCompressor = FourCC("cmpr"),
                 kFrameRate = FourCC("frat"), kMaxFrames = FourCC("mfrm"), kControls = FourCC("imgc"),
                 kVolume = FourCC("volu"), kSoundRate = FourCC("srat"), kSampleSize = FourCC("ssiz"),
                 kChannels = FourCC("nchn"), kCompression = FourCC("comp"), kChunk = FourCC("chnk"),
                 kExtraRates = FourCC("xrat"), kFit = FourCC("fitm");

// Everything settings carry of a channel.
struct Values {
  OSType type = 0;
  std::shared_ptr<VideoSource> camera;
  std::shared_ptr<SoundSource> microphone;
  int input = -1;
  int32_t usage = 0, play_flags = 0, requested_rate = 0;
  Rect bounds{};
  Rect video_rect{};
  int32_t fit = kCapvoxFitBars;
  OSType compressor = 0;
  Fixed frame_rate = 0;
  int32_t max_frames = -1;
  ImageControls controls;
  int16_t volume = 0;
  uint32_t sound_rate = 0;
  int16_t sample_size = 16, num_channels = 1;
  OSType compression = 0;
  int32_t chunk = 0;
  std::vector<uint32_t> extra_rates;

  const Device& device() const {
    return camera ? static_cast<const Device&>(*camera) : static_cast<const Device&>(*microphone);
  }
};

// The image controls' levels as an item holds them, in order, before the three gammas.
inline constexpr uint16_t ImageControls::*kControlLevels[] = {
    &ImageControls::brightness, &ImageControls::contrast,    &ImageControls::hue,        &ImageControls::saturation,
    &ImageControls::sharpness,  &ImageControls::white_level, &ImageControls::black_level};

// An item's fields.
struct Writer : be::Writer {
  Writer& rect(const Rect& r) {
    u16(uint16_t(r.top)).u16(uint16_t(r.left)).u16(uint16_t(r.bottom)).u16(uint16_t(r.right));
    return *this;
  }
  Writer& controls(const ImageControls& c) {
    for (auto level : kControlLevels) u16(c.*level);
    for (int32_t g : c.gamma) u32(uint32_t(g));
    return *this;
  }
};
struct Reader : be::Reader {
  using be::Reader::Reader;
  Rect rect() {
    Rect r;
    r.top = int16_t(u16());
    r.left = int16_t(u16());
    r.bottom = int16_t(u16());
    r.right = int16_t(u16());
    return r;
  }
  ImageControls controls() {
    ImageControls c;
    for (auto level : kControlLevels) c.*level = uint16_t(u16());
    for (int32_t& g : c.gamma) g = int32_t(u32());
    return c;
  }
};

// What reading items gathers besides values: the device and input they name, looked
// up once every item is read, and whether they gave a picture rectangle.
struct Incoming {
  explicit Incoming(Values& values) : v(values) {}
  Values& v;
  std::optional<std::string> device;
  std::optional<int> input;
  bool rect_given = false;
};

// One setting, held once: its item, the channels that carry it, and its value's ways
// from a channel into Values, into its item, back out of it, and onto a channel.
struct Setting {
  enum Carrier : uint8_t { kEvery, kVideo, kSound };
  OSType type;
  Carrier on;
  size_t size;  // of its item; 0: get() checks the length
  void (*of)(const Channel& c, Values& v);
  void (*put)(const Values& v, Writer& w);
  bool (*get)(Reader& r, Incoming& in);  // false: the item is misshapen or wrong
  // Applying: first what asks the device and may be refused, then what is the
  // channel's own; either may be null.
  OSErr (*to_device)(Channel& c, const Values& v);
  void (*to_channel)(Channel& c, const Values& v);
  // Whether the item is written; null: always. One left out at its default keeps the
  // bytes of settings saved before it existed, and its absence reads as that default.
  bool (*written)(const Values& v) = nullptr;

  bool carried(bool video) const { return on == kEvery || (on == kVideo) == video; }
};
// Every setting, in the order a channel's items are written.
extern const std::span<const Setting> kSettings;
// The setting an item of type `t` is on a video (or sound) channel; null: not one a
// channel of that kind takes.
const Setting* setting_of(OSType t, bool video);

// A channel's values, and those of a channel made new on its kind's first device.
Values values_of(const Channel& c);
OSErr default_values(OSType type, Values& v);
// The items that carry `v`, and the one of setting `s`.
UserDataItems items_of(const Values& v);
UserDataItem item_of(const Setting& s, const Values& v);

// Reads the items over `v` and checks the result (settings_check.cpp).
OSErr read_items(const UserDataItems& items, Values& v);

// Applying checked values (settings_apply.cpp). Not while a movie is being made;
// between runs, a running grabber starting again as it was.
OSErr apply(Channel& c, const Values& v);
bool making_movie(const Grabber& g);
OSErr apply_between_runs(Grabber& g, Channel& c, const Values& v);

}  // namespace capvox::platform::capture::settings

// Declares ch as channel c of grabber g, or returns the lookup's error.
#define FIND_CHANNEL_OF()     \
  std::shared_ptr<Channel> ch; \
  if (ComponentResult e_ = find_channel_of(g, c, ch)) return e_
