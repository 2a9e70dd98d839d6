// A channel's settings as user data. The settings routines (settings_apply.cpp) and
// the settings dialog (settings_dialog.cpp) share these steps: a channel's values as
// items of fixed sizes, big-endian (settings_items.cpp); items read over a channel's
// values and every value checked (settings_check.cpp); and applying, which changes the
// channel only once everything was checked, so refused settings leave it as it was.
#pragma once

#include "../private.h"

#include "capture/internal.h"

#include "bigendian.h"
#include "userdata_internal.h"

#include <memory>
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
                 kExtraRates = FourCC("xrat");

// Everything settings carry of a channel.
struct Values {
  OSType type = 0;
  std::shared_ptr<VideoSource> camera;
  std::shared_ptr<SoundSource> microphone;
  int input = -1;
  int32_t usage = 0, play_flags = 0, requested_rate = 0;
  Rect bounds{};
  Rect video_rect{};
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

// An item's fields.
struct Writer : be::Writer {
  Writer& rect(const Rect& r) {
    u16(uint16_t(r.top)).u16(uint16_t(r.left)).u16(uint16_t(r.bottom)).u16(uint16_t(r.right));
    return *this;
  }
  Writer& controls(const ImageControls& c) {
    u16(c.brightness).u16(c.contrast).u16(c.hue).u16(c.saturation).u16(c.sharpness).u16(c.white_level);
    u16(c.black_level).u32(uint32_t(c.gamma[0])).u32(uint32_t(c.gamma[1])).u32(uint32_t(c.gamma[2]));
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
};

// A channel's values, and those of a channel made new on its kind's first device.
Values values_of(const Channel& c);
OSErr default_values(OSType type, Values& v);
// The items that carry `v`, and the size an item of type `t` has (0: not one a
// channel of that kind takes).
UserDataItems items_of(const Values& v);
size_t expected_size(OSType t, bool video);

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
