// Settings of the grabber and its channels as user data, and the settings dialog.
//
// A channel's settings are items of fixed sizes, big-endian. Applying is two steps: the
// items are read over the channel's current values and every value is checked; only
// then is anything changed, so refused settings leave the channel as it was.
#include "capture/internal.h"

#include "bigendian.h"
#include "trace.h"
#include "userdata_internal.h"

#include <platform/settings.h>

#include <algorithm>
#include <optional>

namespace capvox::platform::capture {
namespace {

// Limits the width and height of a channel's bounds but not their position, which may be negative.
constexpr int kMaxSide = 4096;

constexpr OSType kType = FourCC("ctyp"), kDevice = FourCC("devn"), kInput = FourCC("dinp"),
                 kUsage = FourCC("usag"), kPlayFlags = FourCC("plfl"), kBounds = FourCC("bnds"),
                 kDataRate = FourCC("drat"), kVideoRect = FourCC("vrct"), kCompressor = FourCC("cmpr"),
                 kFrameRate = FourCC("frat"), kMaxFrames = FourCC("mfrm"), kControls = FourCC("imgc"),
                 kVolume = FourCC("volu"), kSoundRate = FourCC("srat"), kSampleSize = FourCC("ssiz"),
                 kChannels = FourCC("nchn"), kCompression = FourCC("comp"), kChunk = FourCC("chnk"),
                 kExtraRates = FourCC("xrat");

// What the dialog offers. Settings read from items are held to known_compressor instead.
const OSType kCompressors[] = {FourCC("jpeg"), FourCC("raw "), FourCC("2vuy")};

// Everything settings carry of a channel.
struct Values {
  OSType type = 0;
  // One of the two is set, according to type. device() and apply take the microphone whenever
  // camera is null, so a Values without either must not reach them.
  std::shared_ptr<VideoSource> camera;
  std::shared_ptr<SoundSource> microphone;
  // -1 stands for a device without inputs; check() accepts it for no other.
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

// The input and the image controls are read from the device, not from the channel, so they show
// what the device is set to now, whoever set it.
Values values_of(const Channel& c) {
  Values v;
  v.type = c.type;
  v.camera = c.camera;
  v.microphone = c.microphone;
  v.input = v.device().inputs().empty() ? -1 : v.device().input();
  v.usage = c.usage;
  v.play_flags = c.play_flags;
  v.requested_rate = c.requested_rate;
  v.bounds = c.bounds;
  if (c.is_video()) {
    v.video_rect = c.video_rect;
    v.compressor = c.compressor;
    v.frame_rate = c.frame_rate;
    v.max_frames = c.max_frames;
    v.controls = c.camera->controls();
  } else {
    v.volume = c.volume;
    v.sound_rate = c.sound_rate;
    v.sample_size = c.sample_size;
    v.num_channels = c.num_channels;
    v.compression = c.compression;
    v.chunk = c.chunk_seconds;
    v.extra_rates = c.extra_rates;
  }
  return v;
}

// Values of a channel made new on its kind's first device.
OSErr default_values(OSType type, Values& v) {
  // A temporary channel, so that a value not set here is whatever Channel itself starts with and
  // the defaults are not written down twice.
  Channel c;
  c.type = type;
  c.usage = seqGrabRecordUsage | seqGrabPreviewUsage;
  if (type == VideoMediaType) {
    if (video_sources().empty()) return noDeviceForChannel;
    c.camera = video_sources().front();
    VideoFormat f = c.camera->format();
    c.video_rect = Rect{0, 0, int16_t(f.height), int16_t(f.width)};
  } else if (type == SoundMediaType) {
    if (sound_sources().empty()) return noDeviceForChannel;
    c.microphone = sound_sources().front();
    // A microphone of six channels gives 2, and one that reports 0 gives 1.
    c.num_channels = int16_t(std::clamp(c.microphone->channels(), 1, 2));
  } else {
    return paramErr;
  }
  v = values_of(c);
  return noErr;
}

// An item's fields.
struct Writer : be::Writer {
  // Top, left, bottom, right, in 8 bytes; Reader::rect has to follow the same order.
  Writer& rect(const Rect& r) {
    u16(uint16_t(r.top)).u16(uint16_t(r.left)).u16(uint16_t(r.bottom)).u16(uint16_t(r.right));
    return *this;
  }
  // Seven 16-bit values and three 32-bit gammas make 7 * 2 + 3 * 4 = 26 bytes, the size
  // expected_size demands. A field added here has to be added there and in read_items.
  Writer& controls(const ImageControls& c) {
    u16(c.brightness).u16(c.contrast).u16(c.hue).u16(c.saturation).u16(c.sharpness).u16(c.white_level);
    u16(c.black_level).u32(uint32_t(c.gamma[0])).u32(uint32_t(c.gamma[1])).u32(uint32_t(c.gamma[2]));
    return *this;
  }
};
struct Reader : be::Reader {
  using be::Reader::Reader;
  // One statement for each field keeps the reads in stored order; as arguments of a single call
  // they could be evaluated in any order.
  Rect rect() {
    Rect r;
    r.top = int16_t(u16());
    r.left = int16_t(u16());
    r.bottom = int16_t(u16());
    r.right = int16_t(u16());
    return r;
  }
};

// Writes the full set of items for the channel's kind, so reading them back replaces each stored
// value and does not depend on what the receiving channel held.
UserDataItems items_of(const Values& v) {
  UserDataItems items;
  // Takes the bytes out of a temporary Writer by reference; it lives until the end of the add
  // statement.
  auto add = [&](OSType t, be::Writer& w) { items.push_back({t, w.take()}); };
  add(kType, Writer().u32(v.type));
  std::string name = v.device().name();
  items.push_back({kDevice, std::vector<uint8_t>(name.begin(), name.end())});
  // An input of -1 is stored as 0xFFFF and becomes -1 again through the int16_t cast in
  // read_items.
  add(kInput, Writer().u16(uint16_t(int16_t(v.input))));
  add(kUsage, Writer().u32(uint32_t(v.usage)));
  add(kPlayFlags, Writer().u32(uint32_t(v.play_flags)));
  add(kBounds, Writer().rect(v.bounds));
  add(kDataRate, Writer().u32(uint32_t(v.requested_rate)));
  if (v.type == VideoMediaType) {
    add(kVideoRect, Writer().rect(v.video_rect));
    add(kCompressor, Writer().u32(v.compressor));
    add(kFrameRate, Writer().u32(uint32_t(v.frame_rate)));
    add(kMaxFrames, Writer().u32(uint32_t(v.max_frames)));
    add(kControls, Writer().controls(v.controls));
  } else {
    add(kVolume, Writer().u16(uint16_t(v.volume)));
    add(kSoundRate, Writer().u32(v.sound_rate));
    add(kSampleSize, Writer().u16(uint16_t(v.sample_size)));
    add(kChannels, Writer().u16(uint16_t(v.num_channels)));
    add(kCompression, Writer().u32(v.compression));
    add(kChunk, Writer().u32(uint32_t(v.chunk)));
    // Written even with no rates in it: an empty item clears the list when it is read, while a
    // missing one would leave it.
    Writer w;
    for (uint32_t r : v.extra_rates) w.u32(r);
    add(kExtraRates, w);
  }
  return items;
}

// 0 covers both an unknown type and one of the other kind of channel, and read_items refuses
// either. Device names and a sound channel's extra rates vary in length and are handled before
// this is asked.
size_t expected_size(OSType t, bool video) {
  switch (t) {
    case kType: case kUsage: case kPlayFlags: case kDataRate: return 4;
    case kInput: return 2;
    case kBounds: return 8;
    case kVideoRect: return video ? 8 : 0;
    case kCompressor: case kFrameRate: case kMaxFrames: return video ? 4 : 0;
    case kControls: return video ? 26 : 0;
    case kVolume: case kSampleSize: case kChannels: return video ? 0 : 2;
    case kSoundRate: case kCompression: case kChunk: return video ? 0 : 4;
    default: return 0;
  }
}

// The first device of that name that can be used now. One that is present but unavailable counts
// as not found, so read_items then keeps the channel's device.
template <typename List>
std::shared_ptr<typename List::value_type::element_type> device_named(const List& list, const std::string& name) {
  for (auto& d : list)
    if (d->name() == name && d->available() && !(d->flags() & sgDeviceNameFlagDeviceUnavailable)) return d;
  return nullptr;
}

// Above 0 and up to 10.0 in 16.16, that is 1 to 655360.
bool gamma_ok(int32_t g) { return g > 0 && g <= 10 * 65536; }

// The 16-bit sides are subtracted as int, so extreme values cannot wrap: left -32768 and right
// 32767 give 65535, which is too wide. With origin set, the rectangle must also lie inside maxW x
// maxH: 100 to 740 is 640 wide but passes the edge of a 640-wide frame.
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
  // With inputs, the index must name one of them; without, it must be -1.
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
    // valid_sound_rate asks about a channel, and the real one may still have another microphone.
    // The probe carries the wanted one. A sound_rate of 0 is not tested.
    Channel probe;
    probe.type = SoundMediaType;
    probe.microphone = v.microphone;
    if (v.sound_rate && !valid_sound_rate(probe, v.sound_rate, v.extra_rates)) return paramErr;
    if (!valid_sound_format(v.sample_size, v.num_channels, v.compression)) return paramErr;
    if (!valid_chunk(v.chunk)) return paramErr;
  }
  return noErr;
}

// Reads the items over `v` and checks the result.
OSErr read_items(const UserDataItems& items, Values& v) {
  // On an error v may be half overwritten, so callers pass a Values of their own and apply it only
  // after noErr.
  const bool video = v.type == VideoMediaType;
  std::vector<OSType> seen;
  std::optional<std::string> device;
  std::optional<int> input;
  bool rectGiven = false;
  for (auto& it : items) {
    // Each type may come once, so the outcome does not depend on the order of the items.
    if (std::find(seen.begin(), seen.end(), it.type) != seen.end()) return paramErr;
    seen.push_back(it.type);
    if (it.type == kDevice) {
      if (it.data.empty() || it.data.size() > 255) return paramErr;
      // Device and input are kept aside until all items are read: they may come in either order,
      // and the input's number means something only once the device is known.
      device = std::string(it.data.begin(), it.data.end());
      continue;
    }
    if (it.type == kExtraRates && !video) {
      // Whole 32-bit rates, at most 64 of them or 256 bytes.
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
      // Remembers that a crop was given, so that a change of camera below does not replace it with
      // the whole picture.
      case kVideoRect: v.video_rect = r.rect(), rectGiven = true; break;
      case kCompressor: v.compressor = r.u32(); break;
      case kFrameRate: v.frame_rate = Fixed(r.u32()); break;
      case kMaxFrames: v.max_frames = int32_t(r.u32()); break;
      case kControls: {
        ImageControls& c = v.controls;
        // The comma operator evaluates from left to right, so these reads follow the order of
        // Writer::controls.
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
        // The stored input counted the inputs of the missing device and could name a different one
        // on the device kept, so it is dropped.
        input.reset();
      }
    } else if (auto mic = device_named(sound_sources(), *device)) {
      deviceKept = mic == v.microphone;
      v.microphone = mic;
    } else {
      input.reset();
    }
  }
  // Input, crop and controls belonged to the old device. Those the items do not give are taken
  // from the new one, since an old crop could exceed the new picture and be refused.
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
  // After the new device's own input, so a given one wins. The check then sees the final
  // combination of device and values.
  if (input) v.input = *input;
  return check(v);
}

// Cannot fail for values check() passed, but for a device refusing its input.
OSErr apply(Channel& c, const Values& v) {
  // The wanted device, which may not be the channel's yet. Its input is chosen before any field of
  // the channel changes, so a refusal leaves the channel as it was.
  Device& dev = v.camera ? static_cast<Device&>(*v.camera) : static_cast<Device&>(*v.microphone);
  if (v.input >= 0 && v.input != dev.input())
    if (OSErr e = dev.select_input(v.input)) return e;
  if (c.is_video()) {
    if (v.camera != c.camera) {
      // The channel's digitizer instance, where there is one, has to follow to the new camera or
      // it would go on using the old.
      if (auto vd = instances().get(c.digitizer)) vd->device = v.camera;
      c.camera = v.camera;
    }
    if (!(v.controls == c.camera->controls()))
      if (OSErr e = c.camera->set_controls(v.controls)) return e;
    c.video_rect = v.video_rect;
    c.compressor = v.compressor;
    set_frame_rate(c, v.frame_rate);
    c.max_frames = v.max_frames;
  } else {
    if (v.microphone != c.microphone) {
      // Closed while the channel still has its old microphone.
      close_sound_driver(c);
      c.microphone = v.microphone;
    }
    c.volume = v.volume;
    c.sound_rate = v.sound_rate;
    c.sample_size = v.sample_size;
    c.num_channels = v.num_channels;
    c.compression = v.compression;
    c.chunk_seconds = v.chunk;
    c.extra_rates = v.extra_rates;
  }
  c.usage = v.usage;
  c.play_flags = v.play_flags;
  c.bounds = v.bounds;
  c.requested_rate = v.requested_rate;
  return noErr;
}

// Not while a movie is being recorded: ending the run would end the movie, and
// starting again would begin another in its place.
bool making_movie(const Grabber& g) { return g.mode == Mode::Record && g.recorder; }

// Applies with the grabber between runs; a running one starts again as it was.
OSErr apply_between_runs(Grabber& g, Channel& c, const Values& v) {
  if (making_movie(g)) return cantDoThatInCurrentMode;
  // Saved before the stop, which sets the mode to Idle. The run starts again even when apply
  // fails, so a refused change does not end a preview.
  Mode mode = g.mode;
  stop_grabber_run(g);
  OSErr e = apply(c, v);
  start_grabber_run(g, mode);
  return e;
}

testing::SettingsDialogHandler& dialog_handler() {
  static auto* h = new testing::SettingsDialogHandler;
  return *h;
}

// A reset removes the handler, after which SGSettingsDialog answers as if the user had cancelled.
[[maybe_unused]] const bool registered = [] {
  on_reset([] { dialog_handler() = nullptr; });
  return true;
}();

}  // namespace
}  // namespace capvox::platform::capture

using namespace capvox::platform;
using namespace capvox::platform::capture;

// Needs g and c in scope and declares ch there, so it follows FIND_GRABBER and stands once in a
// function.
#define FIND_CHANNEL_OF()     \
  std::shared_ptr<Channel> ch; \
  if (ComponentResult e_ = find_channel_of(g, c, ch)) return e_

extern "C" {

ComponentResult SGGetSettings(SeqGrabComponent s, UserData* ud, int32_t flags) {
  PLATFORM_ENTER(ComponentResult, "SGGetSettings", v(s), v(ud), v(flags));
  FIND_GRABBER();
  if (!ud) return paramErr;
  *ud = nullptr;
  UserDataItems items;
  // One item for each channel, in the grabber's order, holding that channel's own items flattened.
  // SGSetSettings makes its channels in the same order.
  for (auto& c : g->channels) items.push_back({kSettingsChannelAtom, flatten_user_data(items_of(values_of(*c)))});
  return new_user_data(std::move(items), ud);
}

ComponentResult SGSetSettings(SeqGrabComponent s, UserData ud, int32_t flags) {
  PLATFORM_ENTER(ComponentResult, "SGSetSettings", v(s), v(ud), v(flags));
  FIND_GRABBER();
  const UserDataItems* items = user_data_items(ud);
  if (!items) return paramErr;
  // All channels are read and checked before the run is stopped or a channel made, so malformed
  // settings disturb nothing.
  std::vector<Values> wanted;
  for (auto& it : *items) {
    if (it.type != kSettingsChannelAtom) return paramErr;
    UserDataItems inner;
    if (!parse_user_data(it.data.data(), it.data.size(), 2, &inner)) return paramErr;
    // The type is looked for first, wherever it stands, because the defaults and the meaning of
    // the other items depend on it. Its size is checked because four bytes are read from it below.
    auto type = std::find_if(inner.begin(), inner.end(), [](auto& i) { return i.type == kType; });
    if (type == inner.end() || type->data.size() != 4) return paramErr;
    Values v;
    if (OSErr e = default_values(Reader(type->data).u32(), v)) return e;
    if (OSErr e = read_items(inner, v)) return e;
    wanted.push_back(std::move(v));
  }
  if (making_movie(*g)) return cantDoThatInCurrentMode;
  Mode mode = g->mode;
  stop_grabber_run(*g);
  std::vector<std::shared_ptr<Channel>> made;
  OSErr err = noErr;
  for (auto& v : wanted) {
    std::shared_ptr<Channel> c;
    if ((err = new_channel(g, v.type, c))) break;
    // Listed before apply, so that a channel whose values are refused is disposed of with the
    // others. The old channels stay until all the new ones are ready.
    made.push_back(c);
    if ((err = apply(*c, v))) break;
  }
  if (err) {
    for (auto& c : made) dispose_channel(*g, c);
  } else {
    // Outputs are no part of settings: the k-th new channel of a type keeps the output
    // the k-th old one of that type was bound to, so recording goes where it went.
    for (size_t i = 0; i < made.size(); ++i) {
      // The number of earlier new channels of the same type. For video, sound, sound the last has
      // rank 1 and takes the output of the second old sound channel. The countdown runs only on a
      // matching type; with too few old channels nothing is copied.
      size_t rank = size_t(std::count_if(made.begin(), made.begin() + long(i),
                                         [&](auto& m) { return m->type == made[i]->type; }));
      for (auto& old : g->channels)
        if (old->type == made[i]->type && rank-- == 0) {
          made[i]->output = old->output;
          break;
        }
    }
    while (!g->channels.empty()) dispose_channel(*g, g->channels.front());
    g->channels = std::move(made);
  }
  // Reached after success and failure alike: the grabber goes on with the new channels or with its
  // old ones.
  start_grabber_run(*g, mode);
  return err;
}

ComponentResult SGGetChannelSettings(SeqGrabComponent s, SGChannel c, UserData* ud, int32_t flags) {
  PLATFORM_ENTER(ComponentResult, "SGGetChannelSettings", v(s), v(c), v(ud), v(flags));
  FIND_GRABBER();
  if (!ud) return paramErr;
  *ud = nullptr;
  FIND_CHANNEL_OF();
  return new_user_data(items_of(values_of(*ch)), ud);
}

ComponentResult SGSetChannelSettings(SeqGrabComponent s, SGChannel c, UserData ud, int32_t flags) {
  PLATFORM_ENTER(ComponentResult, "SGSetChannelSettings", v(s), v(c), v(ud), v(flags));
  FIND_GRABBER();
  FIND_CHANNEL_OF();
  const UserDataItems* items = user_data_items(ud);
  if (!items) return paramErr;
  // Starts from the channel's present values, so items left out keep them; SGSetSettings starts
  // from a new channel's defaults instead.
  Values v = values_of(*ch);
  if (OSErr e = read_items(*items, v)) return e;
  return apply_between_runs(*g, *ch, v);
}

ComponentResult SGSettingsDialog(SeqGrabComponent s, SGChannel c, int16_t numPanels, Component* panelList,
                                 int32_t flags, SGModalFilterUPP proc, intptr_t procRefNum) {
  PLATFORM_ENTER(ComponentResult, "SGSettingsDialog", v(s), v(c), v(numPanels), v(panelList), v(flags), v(proc),
                 v(procRefNum));
  FIND_GRABBER();
  FIND_CHANNEL_OF();
  if (numPanels < 0 || (numPanels > 0 && !panelList)) return paramErr;
  testing::SettingsDialogHandler handler = dialog_handler();  // a copy: the dialog may install another
  // With no handler installed there is nobody to ask, which is answered like a cancelled dialog.
  if (!handler) return userCanceledErr;

  Values open = values_of(*ch);
  testing::SettingsDialog d;
  d.grabber = s;
  d.channel = c;
  d.channel_type = ch->type;
  if (ch->is_video()) {
    for (auto& dev : video_sources()) d.devices.push_back(dev->name());
    d.compressors.assign(std::begin(kCompressors), std::end(kCompressors));
  } else {
    for (auto& dev : sound_sources()) d.devices.push_back(dev->name());
    // Rates are 16.16 and unsigned: 48000 << 16 is 3145728000. The channel's extra rates follow,
    // without those already listed.
    for (uint32_t hz : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u})
      if (valid_sound_rate(*ch, hz << 16, ch->extra_rates)) d.sound_rates.push_back(hz << 16);
    for (uint32_t r : ch->extra_rates)
      if (valid_sound_rate(*ch, r, ch->extra_rates) &&
          std::find(d.sound_rates.begin(), d.sound_rates.end(), r) == d.sound_rates.end())
        d.sound_rates.push_back(r);
  }
  d.device = open.device().name();
  d.input = open.input;
  d.usage = open.usage;
  d.compressor = open.compressor;
  d.frame_rate = open.frame_rate;
  d.controls = open.controls;
  // Shows the rate in effect, which can differ from the stored sound_rate. That is why the rate is
  // compared again before it is written back.
  if (!ch->is_video()) d.sound_rate = uint32_t(sound_hz(*ch)) << 16;
  d.sample_size = open.sample_size;
  d.num_channels = open.num_channels;
  d.compression = open.compression;
  d.volume = open.volume;

  // The handler may call SettingsDialog::idle, which runs SGIdle, so nothing looked up before this
  // call is relied on after it without looking again.
  bool ok = handler(d);
  // The grabber or the channel may have gone while the dialog idled it.
  if (grabber_of_instance(s, g) || find_channel_of(g, c, ch)) return badSGChannel;
  if (!ok) return userCanceledErr;

  // Read again and not taken from open, so that what the dialog does not show, such as bounds and
  // max_frames, keeps any value set while it was up.
  Values v = values_of(*ch);
  UserDataItems chosen;
  chosen.push_back({kDevice, std::vector<uint8_t>(d.device.begin(), d.device.end())});
  chosen.push_back({kInput, Writer().u16(uint16_t(int16_t(d.input))).take()});
  chosen.push_back({kUsage, Writer().u32(uint32_t(d.usage)).take()});
  if (ch->is_video()) {
    chosen.push_back({kCompressor, Writer().u32(d.compressor).take()});
    chosen.push_back({kFrameRate, Writer().u32(uint32_t(d.frame_rate)).take()});
    chosen.push_back({kControls, Writer().controls(d.controls).take()});
  } else {
    // The rate the dialog showed is the channel's own unless the user picked another.
    uint32_t rate = d.sound_rate == uint32_t(sound_hz(*ch)) << 16 ? ch->sound_rate : d.sound_rate;
    chosen.push_back({kSoundRate, Writer().u32(rate).take()});
    chosen.push_back({kSampleSize, Writer().u16(uint16_t(d.sample_size)).take()});
    chosen.push_back({kChannels, Writer().u16(uint16_t(d.num_channels)).take()});
    chosen.push_back({kCompression, Writer().u32(d.compression).take()});
    chosen.push_back({kVolume, Writer().u16(uint16_t(d.volume)).take()});
  }
  // The user's choices pass the same checks as stored settings, and a device that has gone since
  // the list was made leaves the channel's own.
  if (OSErr e = read_items(chosen, v)) return e;
  return apply_between_runs(*g, *ch, v);
}

}  // extern "C"

namespace capvox::platform::testing {

void set_settings_dialog_handler(SettingsDialogHandler handler) { capture::dialog_handler() = std::move(handler); }

// Unlike device_named, this does not ask whether the device is available, so the inputs of a busy
// one can be listed. An unknown name gives an empty list.
std::vector<std::string> SettingsDialog::inputs_of(const std::string& name) const {
  if (channel_type == VideoMediaType) {
    for (auto& d : capture::video_sources())
      if (d->name() == name) return d->inputs();
  } else {
    for (auto& d : capture::sound_sources())
      if (d->name() == name) return d->inputs();
  }
  return {};
}

// Gives the grabber its time while a handler holds the thread, so a preview can go on behind the
// dialog.
int32_t SettingsDialog::idle() { return SGIdle(grabber); }

}  // namespace capvox::platform::testing
