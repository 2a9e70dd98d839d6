// A channel's settings as items: the values a channel has, and the items that carry
// them, each of a fixed size, big-endian.
#include "capture/channel_settings.h"

#include <algorithm>

namespace capvox::platform::capture::settings {

// Copies a channel's settings into a plain value record, derives a new channel's defaults through
// the same copy, and turns such a record into tagged byte items. A video channel carries one set
// of fields and any other channel the sound set; the same split runs through the copy, the items
// and the size table, so a new setting has to be added to each of them.
Values values_of(const Channel& c) {
  Values v;
  v.type = c.type;
  v.camera = c.camera;
  v.microphone = c.microphone;
  // -1 stands for a device that has no inputs to choose from. The device is looked up on v, so the
  // type and sources above must be filled in first.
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

UserDataItems items_of(const Values& v) {
  UserDataItems items;
  auto add = [&](OSType t, be::Writer& w) { items.push_back({t, w.take()}); };
  add(kType, Writer().u32(v.type));
  std::string name = v.device().name();
  // The name's bare bytes, with no length or terminator, so this item varies in size.
  items.push_back({kDevice, std::vector<uint8_t>(name.begin(), name.end())});
  // An input of -1 is stored as 0xFFFF.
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
    Writer w;
    for (uint32_t r : v.extra_rates) w.u32(r);
    // Four bytes a rate; with no extra rates the item is still added, empty.
    add(kExtraRates, w);
  }
  return items;
}

// 0 means no fixed size to check against: an unknown tag, an item of the other kind of channel, or
// kDevice and kExtraRates, whose lengths vary.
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

}  // namespace capvox::platform::capture::settings
