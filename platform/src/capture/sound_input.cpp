// Sound input: the rate, sample format and chunk size of a sound channel, the blocks it
// captures converted to that format, and the sound input driver with its level meter.
//
// The meter is measured when it is read, over the device's latest tenth of a second:
// it follows the device however long the record chunks are, and reading it changes
// nothing that is recorded.
#include "capture/internal.h"

#include "trace.h"

#include <platform/settings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace capvox::platform::capture {
namespace {

constexpr uint32_t kStandardRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
constexpr int32_t kMaxChunk = 10 << 16;
constexpr int16_t kMaxPlaythrough = 7;
constexpr int kMeterWindowsPerSecond = 10;

struct Driver {
  uint32_t channel = 0;
  std::shared_ptr<SoundSource> device;  // the channel's device when it was opened
  bool meter = false;
  int16_t playthrough = 0;
  int16_t levels[2] = {0, 0};  // last measured, 0..255 per device channel
  std::vector<int16_t> window;  // the frames measured, kept between reads
};

Table<Driver>& drivers() {
  static auto* t = new Table<Driver>(Kind::SoundDriver);
  return *t;
}

int16_t level_of(int peak) { return int16_t(std::min(255, (peak * 255 + 16383) / 32767)); }

// The channel's driver, or null when none is open or it belongs to a former device.
std::shared_ptr<Driver> open_driver(const Channel& c) {
  auto d = c.driver ? drivers().get(c.driver) : nullptr;
  return d && d->device == c.microphone ? d : nullptr;
}

// The driver of that reference and its channel, while the channel still has it open.
OSErr find_driver(int32_t ref, std::shared_ptr<Driver>& d, std::shared_ptr<Channel>& c) {
  d = drivers().get(uint32_t(ref));
  c = d ? channels().get(d->channel) : nullptr;
  return c && !c->disposed && open_driver(*c) ? OSErr(noErr) : OSErr(siBadRefNum);
}

ComponentResult find_sound_channel(SGChannel id, std::shared_ptr<Channel>& c) {
  c = channels().get(id);
  if (!c || c->disposed) return badSGChannel;
  std::shared_ptr<Grabber> g;
  if (ComponentResult e = grabber_of_channel(*c, g)) return e;
  return c->is_video() ? static_cast<ComponentResult>(badComponentSelector) : noErr;
}

void put_sample(uint8_t*& out, int16_t s, int size, OSType compression) {
  if (size == 8) {
    int8_t b = int8_t(s >> 8);
    *out++ = compression == FourCC("raw ") ? uint8_t(b + 128) : uint8_t(b);
  } else if (compression == FourCC("sowt")) {
    *out++ = uint8_t(s);
    *out++ = uint8_t(uint16_t(s) >> 8);
  } else {
    *out++ = uint8_t(uint16_t(s) >> 8);
    *out++ = uint8_t(s);
  }
}

// A run numbers its frames from 0; a device shared with other runs numbers them from
// when it began capturing, which was c.run.sound_origin frames before this run began.
bool device_ready(Channel& c, int64_t first, int count) {
  return c.microphone->block_ready(c.run.sound_origin + first, count);
}
OSErr device_read(Channel& c, int64_t first, int count, int16_t* out) {
  return c.microphone->read_block(c.run.sound_origin + first, count, 1.0, out);
}
bool device_clock(Channel& c, int64_t* samples, int64_t* at_us) {
  if (!c.microphone->clock_point(samples, at_us)) return false;
  *samples -= c.run.sound_origin;
  return true;
}

// Device frames [first, first + count), into c.samples.
OSErr read_device(Channel& c, int64_t first, int count) {
  int n = c.microphone->channels();
  c.samples.resize(size_t(count) * size_t(std::max(n, 1)));
  if (n == 0) {
    std::fill(c.samples.begin(), c.samples.end(), 0);
    return noErr;
  }
  // The channel volume is the level the channel would be heard at while it runs; what
  // is captured, metered and recorded stays as the device gave it.
  return device_read(c, first, count, c.samples.data());
}

// Measures the meter over the device's latest frames while the channel's run streams
// it; stopped or paused, the meter keeps its last levels. A device on its own clock
// says how far it has captured; for one the grabber clocks, that is the run's time.
void measure_levels(Channel& c, Driver& d) {
  std::shared_ptr<Grabber> g;
  if (!d.meter || !c.run.streaming || grabber_of_channel(c, g) != noErr || !g || g->mode == Mode::Idle || g->paused)
    return;
  SoundSource& mic = *c.microphone;
  const int dch = mic.channels(), rate = mic.sample_rate();
  int64_t latest = 0, at = 0;
  bool known = device_clock(c, &latest, &at);
  if (!known && !mic.live()) latest = int64_t(g->run_elapsed_us(now_us())) * rate / 1000000, known = true;
  const int64_t first = std::max<int64_t>(0, latest - std::max(1, rate / kMeterWindowsPerSecond));
  const int count = int(latest - first);
  int peak[2] = {0, 0};
  if (known && dch > 0 && count > 0) {
    d.window.resize(size_t(count) * size_t(dch));
    if (device_read(c, first, count, d.window.data()) == noErr)
      for (int i = 0; i < count; ++i)
        for (int ch = 0; ch < dch && ch < 2; ++ch)
          peak[ch] = std::max(peak[ch], std::abs(int(d.window[size_t(i) * dch + ch])));
  }
  for (int ch = 0; ch < 2; ++ch) d.levels[ch] = ch < dch ? level_of(peak[ch]) : 0;
}

[[maybe_unused]] const bool registered = [] {
  on_reset([] {
    for (auto& [id, d] : drivers().items()) drivers().remove(id);
  });
  return true;
}();

}  // namespace

int sound_hz(const Channel& c) {
  return c.sound_rate ? int(c.sound_rate >> 16) : c.microphone->sample_rate();
}

int sound_block_frames(const Channel& c) {
  return std::max(1, int(int64_t(sound_hz(c)) * c.chunk_seconds / 65536));
}

int sound_frame_bytes(const Channel& c) { return c.num_channels * (c.sample_size / 8); }

bool valid_sound_rate(const Channel& c, uint32_t rate, const std::vector<uint32_t>& extra) {
  if (rate & 0xFFFF || rate == 0) return false;
  uint32_t hz = rate >> 16;
  if (int(hz) == c.microphone->sample_rate()) return true;
  if (std::find(std::begin(kStandardRates), std::end(kStandardRates), hz) != std::end(kStandardRates)) return true;
  return std::find(extra.begin(), extra.end(), rate) != extra.end();
}

bool valid_sound_format(int16_t sampleSize, int16_t numChannels, OSType compression) {
  if (numChannels != 1 && numChannels != 2) return false;
  if (sampleSize == 8) return compression == FourCC("raw ") || compression == FourCC("twos");
  if (sampleSize == 16) return compression == FourCC("twos") || compression == FourCC("sowt") || compression == FourCC("mp4a");
  return false;
}

bool valid_chunk(int32_t seconds) { return seconds > 0 && seconds <= kMaxChunk; }

// Measures the device's real rate from its clock points, read each time a block is
// looked at (every idle). Each point may be late by up to the step in which the device
// hands its frames over (a period, a tick of its timer), so of each second's points
// the one least late (the most frames for its time against the nominal rate) is kept:
// the first second's, and the latest second's. The rate between them is taken only
// once they lie ten seconds apart, when that lateness is a small part of the span, and
// the nominal rate until then.
// The frames are placed on the capture clock by one point, the anchor, chosen at the
// first point read: the better of it and the device's start (nothing captured before
// it began, a point as early as any). It holds for the run: a better point found later
// would move the sound by the first one's lateness, a few milliseconds over the first
// seconds; only the rate turns the line after that.
static void measure_sound_clock(Channel& c) {
  auto& k = c.run.sound_clock;
  if (k.last_point_t >= 0 && int64_t(now_us()) - k.last_point_t < 1000) return;  // nothing new yet
  int64_t samples, at;
  if (!device_clock(c, &samples, &at)) return;
  k.last_point_t = at;
  const double nominal = c.microphone->sample_rate();
  const double ahead = double(samples) - nominal * double(at) / 1e6;
  if (k.rate <= 0) {
    if (k.anchor_t < 0 || ahead > double(k.anchor_s) - nominal * double(k.anchor_t) / 1e6)
      k.anchor_s = samples, k.anchor_t = at;
    k.rate = nominal;
  }
  if (k.window_at < 0 || ahead > k.window_ahead) k.window_s = samples, k.window_t = at, k.window_ahead = ahead;
  if (k.window_at < 0) k.window_at = at;
  if (at - k.window_at < 1000000) return;
  // A second's points are in: its best is the first point, or the latest.
  if (!k.placed) {
    k.placed = true;
    k.s0 = k.window_s, k.t0 = k.window_t;
  } else if (k.window_t - k.t0 >= 10000000) {
    k.rate = k.measured = double(k.window_s - k.s0) * 1e6 / double(k.window_t - k.t0);
  }
  k.window_at = -1;
}

// Plans where block k begins among the device's frames and how far each channel frame
// steps. Blocks are planned in order; a device the grabber clocks, and any device until
// its clock is read, maps frames at the nominal ratio exactly. The first block begins
// where the line puts the run's start.
static void plan_sound_block(Channel& c, int64_t k) {
  auto& p = c.run.sound_clock;
  std::shared_ptr<Grabber> g;
  if (grabber_of_channel(c, g) != noErr) g = nullptr;
  if (g) measure_sound_clock(c);
  if (p.planned == k) return;
  const int n = sound_block_frames(c);
  const int hz = sound_hz(c), dev = c.microphone->sample_rate();
  p.planned = k;
  if (p.rate <= 0 || !g) {
    p.rate = 0;
    p.next = double(k * n) * dev / hz;
    return;
  }
  // The device frame at a platform time, on the line through the anchor at the rate.
  const double begun_us = double(g->run_start_us + g->paused_total_us);
  auto frame_at = [&](double us) { return double(p.anchor_s) + p.rate * (us - double(p.anchor_t)) / 1e6; };
  const double target = frame_at(begun_us + double(k * n) * 1e6 / hz);
  const double ratio = p.rate / hz;
  p.start = k == 1 ? frame_at(begun_us) : p.next;
  // At most 0.2 % off the measured ratio, so that a correction is spread thin.
  p.step = std::clamp((target - p.start) / n, ratio * 0.998, ratio * 1.002);
  p.next = p.start + p.step * n;
}

// The device frames that block k needs, so that a device that captures on its own
// clock is asked about its own frames. `n` is the frames the block is to have: all of
// a block's, but at the end of a run.
static void device_span(Channel& c, int64_t k, int n, int64_t* first, int* count) {
  plan_sound_block(c, k);
  const auto& p = c.run.sound_clock;
  if (p.rate <= 0) {
    int64_t out = (k - 1) * sound_block_frames(c);
    int hz = sound_hz(c), dev = c.microphone->sample_rate();
    if (hz == dev) {
      *first = out;
      *count = n;
      return;
    }
    *first = out * dev / hz;
    int64_t last = ((out + n - 1) * dev) / hz + 1;
    *count = int(last - *first + 1);
    return;
  }
  *first = int64_t(std::floor(p.start));
  int64_t last = int64_t(std::floor(p.start + p.step * (n - 1))) + 1;
  *count = int(last - *first + 1);
}

bool sound_block_ready(Channel& c) {
  int64_t first;
  int count;
  device_span(c, c.run.delivered + 1, sound_block_frames(c), &first, &count);
  return device_ready(c, first, count);
}

int sound_frames_ready(Channel& c, int wanted) {
  for (int n = wanted; n > 0; n -= std::max(1, sound_hz(c) / 100)) {
    int64_t first;
    int count;
    device_span(c, c.run.delivered + 1, n, &first, &count);
    if (device_ready(c, first, count)) return n;
  }
  return 0;
}

OSErr capture_sound_block(Channel& c, int64_t k, const uint8_t** data, size_t* size, int64_t* time, int cut) {
  *data = nullptr;
  *size = 0;
  const int n = cut > 0 ? cut : sound_block_frames(c);
  *time = (k - 1) * sound_block_frames(c);

  int64_t first;
  int count;
  device_span(c, k, n, &first, &count);
  if (OSErr err = read_device(c, first, count)) return err;
  const int dch = c.microphone->channels();
  const int stride = std::max(dch, 1);

  // At the channel's rate: linear interpolation between device frames.
  const int16_t* frames = c.samples.data();
  const auto& plan = c.run.sound_clock;
  const int hz = sound_hz(c), dev = c.microphone->sample_rate();
  if (plan.rate > 0) {
    c.resampled.resize(size_t(n) * stride);
    for (int i = 0; i < n; ++i) {
      double pos = plan.start + plan.step * i - double(first);
      int64_t at = std::clamp<int64_t>(int64_t(std::floor(pos)), 0, count - 1);
      double frac = std::clamp(pos - double(at), 0.0, 1.0);
      for (int ch = 0; ch < stride; ++ch) {
        int a = c.samples[size_t(at) * stride + ch];
        int b = at + 1 < count ? c.samples[size_t(at + 1) * stride + ch] : a;
        c.resampled[size_t(i) * stride + ch] = int16_t(std::lround(a + (b - a) * frac));
      }
    }
    frames = c.resampled.data();
  } else if (hz != dev) {
    c.resampled.resize(size_t(n) * stride);
    int64_t out = *time;
    for (int i = 0; i < n; ++i) {
      int64_t pos = (out + i) * dev;
      int64_t at = pos / hz - first;
      int64_t frac = pos % hz;
      for (int ch = 0; ch < stride; ++ch) {
        int a = c.samples[size_t(at) * stride + ch];
        int b = at + 1 < count ? c.samples[size_t(at + 1) * stride + ch] : a;
        c.resampled[size_t(i) * stride + ch] = int16_t(a + (b - a) * frac / hz);
      }
    }
    frames = c.resampled.data();
  }

  c.sound_bytes.resize(size_t(n) * size_t(sound_frame_bytes(c)));
  uint8_t* out = c.sound_bytes.data();
  for (int i = 0; i < n; ++i) {
    const int16_t* f = frames + size_t(i) * stride;
    int16_t left = dch ? f[0] : 0;
    int16_t right = dch > 1 ? f[1] : left;
    if (c.num_channels == 1) {
      put_sample(out, dch > 1 ? int16_t((left + right) / 2) : left, c.sample_size, sound_codec(c));
    } else {
      put_sample(out, left, c.sample_size, sound_codec(c));
      put_sample(out, right, c.sample_size, sound_codec(c));
    }
  }
  *data = c.sound_bytes.data();
  *size = c.sound_bytes.size();
  return noErr;
}

void hold_sound_levels(Channel& c) {
  if (auto d = open_driver(c)) measure_levels(c, *d);
}

void close_sound_driver(Channel& c) {
  if (c.driver) drivers().remove(c.driver);
  c.driver = 0;
}

}  // namespace capvox::platform::capture

using namespace capvox::platform;
using namespace capvox::platform::capture;

#define FIND_SOUND_CHANNEL()    \
  std::shared_ptr<Channel> ch; \
  if (ComponentResult e_ = find_sound_channel(c, ch)) return e_

extern "C" {

Fixed SGGetSoundInputRate(SGChannel c) {
  if (enter("SGGetSoundInputRate", {v(c)})) return 0;
  std::shared_ptr<Channel> ch;
  if (find_sound_channel(c, ch)) return 0;
  return Fixed(uint32_t(sound_hz(*ch)) << 16);
}

ComponentResult SGSetSoundInputRate(SGChannel c, Fixed rate) {
  PLATFORM_ENTER(ComponentResult, "SGSetSoundInputRate", v(c), v(uint32_t(rate)));
  FIND_SOUND_CHANNEL();
  if (!valid_sound_rate(*ch, uint32_t(rate), ch->extra_rates)) return paramErr;
  // The channel's time scale is its rate.
  if (grabber_running(*ch)) return cantDoThatInCurrentMode;
  ch->sound_rate = uint32_t(rate);
  return noErr;
}

ComponentResult CapvoxGetSoundClock(SGChannel c, double* nominalHz, double* measuredHz) {
  PLATFORM_ENTER(ComponentResult, "CapvoxGetSoundClock", v(c), v(nominalHz), v(measuredHz));
  FIND_SOUND_CHANNEL();
  if (nominalHz) *nominalHz = ch->microphone->sample_rate();
  if (measuredHz) *measuredHz = ch->run.sound_clock.measured;
  return noErr;
}

ComponentResult SGGetSoundInputParameters(SGChannel c, int16_t* sampleSize, int16_t* numChannels,
                                          OSType* compressionType) {
  PLATFORM_ENTER(ComponentResult, "SGGetSoundInputParameters", v(c), v(sampleSize), v(numChannels),
                 v(compressionType));
  FIND_SOUND_CHANNEL();
  if (sampleSize) *sampleSize = ch->sample_size;
  if (numChannels) *numChannels = ch->num_channels;
  if (compressionType) *compressionType = ch->compression;
  return noErr;
}

ComponentResult SGSetSoundInputParameters(SGChannel c, int16_t sampleSize, int16_t numChannels,
                                          OSType compressionType) {
  PLATFORM_ENTER(ComponentResult, "SGSetSoundInputParameters", v(c), v(sampleSize), v(numChannels),
                 v(compressionType));
  FIND_SOUND_CHANNEL();
  if (!valid_sound_format(sampleSize, numChannels, compressionType)) return paramErr;
  if (grabber_running(*ch)) return cantDoThatInCurrentMode;
  ch->sample_size = sampleSize;
  ch->num_channels = numChannels;
  ch->compression = compressionType;
  return noErr;
}

int32_t SGGetSoundRecordChunkSize(SGChannel c) {
  if (enter("SGGetSoundRecordChunkSize", {v(c)})) return 0;
  std::shared_ptr<Channel> ch;
  if (find_sound_channel(c, ch)) return 0;
  return ch->chunk_seconds;
}

ComponentResult SGSetSoundRecordChunkSize(SGChannel c, int32_t seconds) {
  PLATFORM_ENTER(ComponentResult, "SGSetSoundRecordChunkSize", v(c), v(seconds));
  FIND_SOUND_CHANNEL();
  if (!valid_chunk(seconds)) return paramErr;
  // Block boundaries fix the delivery schedule of a run.
  if (grabber_running(*ch)) return cantDoThatInCurrentMode;
  ch->chunk_seconds = seconds;
  return noErr;
}

SGSoundInputDriver SGGetSoundInputDriver(SGChannel c) {
  if (enter("SGGetSoundInputDriver", {v(c)})) return 0;
  std::shared_ptr<Channel> ch;
  if (find_sound_channel(c, ch)) return 0;
  if (open_driver(*ch)) return ch->driver;
  // Opened on first request, and again after a change of device.
  close_sound_driver(*ch);
  auto d = std::make_shared<Driver>();
  d->channel = ch->id;
  d->device = ch->microphone;
  ch->driver = drivers().add(d);
  return ch->driver;
}

OSErr SPBGetDeviceInfo(int32_t inRefNum, OSType infoType, void* infoData) {
  PLATFORM_ENTER(OSErr, "SPBGetDeviceInfo", v(inRefNum), v(infoType), v(infoData));
  std::shared_ptr<Driver> d;
  std::shared_ptr<Channel> ch;
  if (OSErr e = find_driver(inRefNum, d, ch)) return e;
  if (!infoData) return paramErr;
  int dch = ch->microphone->channels();
  if (infoType == siLevelMeterOnOff || infoType == siLevelMeterAllChannels) measure_levels(*ch, *d);
  switch (infoType) {
    case siLevelMeterOnOff: {
      LevelMeterInfo info{int16_t(d->meter), 0};
      if (d->meter)
        for (int i = 0; i < dch && i < 2; ++i) info.meterLevel = std::max(info.meterLevel, d->levels[i]);
      std::memcpy(infoData, &info, sizeof info);
      return noErr;
    }
    case siPlayThruOnOff:
      std::memcpy(infoData, &d->playthrough, sizeof(int16_t));
      return noErr;
    case siNumberChannels: {
      int16_t n = int16_t(dch);
      std::memcpy(infoData, &n, sizeof n);
      return noErr;
    }
    case siLevelMeterAllChannels:
      for (int i = 0; i < dch; ++i) {
        int16_t level = d->meter && i < 2 ? d->levels[i] : 0;
        std::memcpy(static_cast<uint8_t*>(infoData) + 2 * i, &level, sizeof level);
      }
      return noErr;
    default:
      return siUnknownInfoType;
  }
}

OSErr SPBSetDeviceInfo(int32_t inRefNum, OSType infoType, void* infoData) {
  PLATFORM_ENTER(OSErr, "SPBSetDeviceInfo", v(inRefNum), v(infoType), v(infoData));
  std::shared_ptr<Driver> d;
  std::shared_ptr<Channel> ch;
  if (OSErr e = find_driver(inRefNum, d, ch)) return e;
  if (!infoData) return paramErr;
  int16_t value;
  std::memcpy(&value, infoData, sizeof value);
  switch (infoType) {
    case siLevelMeterOnOff:
      d->meter = value != 0;
      if (!d->meter) d->levels[0] = d->levels[1] = 0;
      return noErr;
    case siPlayThruOnOff:
      if (value < 0 || value > kMaxPlaythrough) return paramErr;
      d->playthrough = value;
      return noErr;
    default:
      return siUnknownInfoType;
  }
}

}  // extern "C"
