// The synthetic camera (a moving test pattern with working image controls) and the
// synthetic microphone (a tone).
#include "capture/devices/synthetic.h"

#include "capture/devices/backend.h"
#include "capture/devices/counters.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

namespace capvox::platform::capture {
namespace {

struct Rgb {
  int r, g, b;
};

constexpr int kLevel = 191;  // 75 % bars leave headroom for brightness and contrast
constexpr Rgb kBars[8] = {{kLevel, kLevel, kLevel}, {kLevel, kLevel, 0}, {0, kLevel, kLevel}, {0, kLevel, 0},
                          {kLevel, 0, kLevel},      {kLevel, 0, 0},      {0, 0, kLevel},      {0, 0, 0}};
constexpr int kBandGrey = 64, kBlock = 235, kBitOn = 235, kBitOff = 16;
constexpr int kCounterBits = 16;

// Rows: bars or gradient above 2/3, the moving block up to 5/6, the counter below.
Rgb base_pixel(int input, int64_t frame, int x, int y, int w, int h) {
  int barsEnd = h * 2 / 3, bandEnd = h * 5 / 6;
  if (y < barsEnd) {
    if (input % 2 == kColourBars) return kBars[std::min(7, x * 8 / w)];
    int r = w > 1 ? x * 255 / (w - 1) : 0;
    int g = barsEnd > 1 ? y * 255 / (barsEnd - 1) : 0;
    return {r, g, 128};
  }
  if (y < bandEnd) {
    int bw = std::max(1, w / 8);
    int64_t span = std::max(1, w - bw + 1);
    int64_t x0 = (frame * std::max(1, w / 64)) % span;
    return (x >= x0 && x < x0 + bw) ? Rgb{kBlock, kBlock, kBlock} : Rgb{kBandGrey, kBandGrey, kBandGrey};
  }
  int cell = std::min(kCounterBits - 1, x * kCounterBits / w);
  bool on = (frame >> (kCounterBits - 1 - cell)) & 1;
  int v = on ? kBitOn : kBitOff;
  return {v, v, v};
}

// The image controls as arithmetic on each pixel: a colour matrix, a curve a channel and
// a sharpening.
struct Adjustment {
  bool matrix = false;
  int m[3][3];  // 1/4096 units
  uint8_t lut[3][256];
  double sharp = 0;  // -1 .. 1
};

Adjustment adjustment_for(const ImageControls& c) {
  Adjustment p;
  // Hue and saturation act on the colour difference signals: one linear map on RGB.
  double theta = (double(c.hue) - 32768.0) / 65536.0 * 2.0 * std::numbers::pi;
  double s = c.saturation / 32768.0;
  double cs = std::cos(theta) * s, sn = std::sin(theta) * s;
  const double kr = 0.299, kg = 0.587, kb = 0.114;
  // Y row, U = B - Y, V = R - Y; rotated: U' = cs U - sn V, V' = sn U + cs V.
  double Y[3] = {kr, kg, kb};
  double U[3] = {-kr, -kg, 1 - kb};
  double V[3] = {1 - kr, -kg, -kb};
  double Ur[3], Vr[3], M[3][3];
  for (int i = 0; i < 3; ++i) {
    Ur[i] = cs * U[i] - sn * V[i];
    Vr[i] = sn * U[i] + cs * V[i];
  }
  for (int i = 0; i < 3; ++i) {
    M[0][i] = Y[i] + Vr[i];
    M[2][i] = Y[i] + Ur[i];
    M[1][i] = (Y[i] - kr * M[0][i] - kb * M[2][i]) / kg;
  }
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 3; ++i) {
      p.m[r][i] = static_cast<int>(std::lround(M[r][i] * 4096.0));
      if (p.m[r][i] != (r == i ? 4096 : 0)) p.matrix = true;
    }
  double contrast = c.contrast / 32768.0;
  double brightness = (double(c.brightness) - 32768.0) / 256.0;
  double black = c.black_level / 257.0, white = c.white_level / 257.0;
  for (int ch = 0; ch < 3; ++ch) {
    double g = c.gamma[ch] > 0 ? c.gamma[ch] / 65536.0 : 1.0;
    for (int v = 0; v < 256; ++v) {
      double x = (v - 128.0) * contrast + 128.0 + brightness;
      x = std::clamp(x, 0.0, 255.0);
      x = 255.0 * std::pow(x / 255.0, 1.0 / g);
      x = black + x * (white - black) / 255.0;
      p.lut[ch][v] = static_cast<uint8_t>(std::clamp(std::lround(x), 0L, 255L));
    }
  }
  p.sharp = (double(c.sharpness) - 32768.0) / 32768.0;
  return p;
}

// The part of a scripted device that every kind shares: its spec's name, flags and
// inputs.
template <typename Source, typename Spec>
class SyntheticDevice : public Source {
 public:
  std::string name() const override { return spec_.name; }
  int32_t flags() const override { return spec_.flags; }
  std::vector<std::string> inputs() const override {
    return traits_.no_inputs ? std::vector<std::string>{} : spec_.inputs;
  }
  int input() const override { return spec_.selected_input; }
  OSErr select_input(int index) override {
    if (index < 0 || index >= int(inputs().size())) return paramErr;
    spec_.selected_input = index;
    return noErr;
  }
  bool available() const override { return traits_.available; }
  std::vector<uint8_t> icon() const override { return traits_.icon; }
  const Spec& spec() const { return spec_; }
  void set_traits(const SyntheticTraits& t) { traits_ = t; }

 protected:
  SyntheticDevice(const Spec& spec, std::vector<std::string> default_inputs) : spec_(spec) {
    if (spec_.inputs.empty()) spec_.inputs = std::move(default_inputs);
    if (spec_.selected_input < 0 || spec_.selected_input >= int(spec_.inputs.size())) spec_.selected_input = 0;
  }
  Spec spec_;
  SyntheticTraits traits_;
};

// Frame `index` (1-based) of a run at `fps` starts at (index - 1) / fps seconds; the
// sync marker's white frame is the one during which a whole second begins.
bool starts_a_second(int64_t index, double fps) {
  double start = double(index - 1) / fps;
  return std::ceil(start - 1e-9) * fps < double(index) - 1e-9;
}

class SyntheticCamera final : public SyntheticDevice<VideoSource, VideoDeviceSpec> {
 public:
  explicit SyntheticCamera(const VideoDeviceSpec& spec)
      : SyntheticDevice(spec, {"Colour bars", "Gradient", kSyncMarkerInput}) {
    spec_.width = std::clamp(spec_.width, 2, 4096);
    spec_.height = std::clamp(spec_.height, 2, 4096);
    if (!(spec_.fps > 0)) spec_.fps = 30.0;
    spec_.queue_depth = std::clamp(spec_.queue_depth, 1, 1024);
    std::erase_if(spec_.modes, [](const VideoDeviceSpec::Mode& m) {
      return m.width < 2 || m.height < 2 || m.width > 4096 || m.height > 4096 || !(m.fps > 0);
    });
  }
  int queue_depth() const override { return spec_.queue_depth; }
  bool exclusive() const override { return traits_.exclusive; }
  std::vector<VideoFormat> formats() const override {
    if (spec_.modes.empty()) return {format()};
    std::vector<VideoFormat> out;
    for (const auto& m : spec_.modes) out.push_back({m.width, m.height, m.fps});
    return out;
  }
  VideoFormat format() const override { return {spec_.width, spec_.height, spec_.fps}; }
  std::string mode() const override {
    char b[64];
    std::snprintf(b, sizeof b, "test pattern %dx%d at %g fps", spec_.width, spec_.height, spec_.fps);
    return b;
  }
  ImageControls controls() const override { return controls_; }
  ImageControls defaults() const override { return defaults_; }
  OSErr set_controls(const ImageControls& c) override {
    for (int32_t g : c.gamma)
      if (g <= 0 || g > 10 * 65536) return paramErr;
    controls_ = c;
    return noErr;
  }
  void set_defaults(const ImageControls& c) override { defaults_ = c; }
  bool frame_ready(int64_t) override { return true; }
  void request_rate(double fps) override {
    want_fps_ = fps;
    run_fps_ = fps > 0 ? std::min(fps, spec_.fps) : spec_.fps;
  }
  void request_size(int width, int height) override { want_width_ = width, want_height_ = height; }
  std::string modes() const override {
    std::string out;
    for (const auto& m : spec_.modes) {
      char b[64];
      std::snprintf(b, sizeof b, "%s%dx%d at %g fps", out.empty() ? "" : ", ", m.width, m.height, m.fps);
      out += b;
    }
    return out;
  }
  // A camera of several modes takes the one asked for as its first run starts; one
  // that streams already stays in its mode, as a real camera does.
  OSErr start() override {
    if (traits_.unplugged) return noDeviceForChannel;
    if (users_++ == 0 && !spec_.modes.empty()) {
      const VideoDeviceSpec::Mode m = pick_mode();
      spec_.width = m.width, spec_.height = m.height, spec_.fps = m.fps;
      run_fps_ = want_fps_ > 0 ? std::min(want_fps_, spec_.fps) : spec_.fps;
    }
    return noErr;
  }
  void stop() override { users_ = std::max(0, users_ - 1); }
  OSErr read_frame(int64_t index, std::vector<uint8_t>& argb) override {
    if (traits_.unplugged) {
      if (!lost_) device_lost(spec_.name, spec_.name + " went away: it was unplugged");
      lost_ = true;
      return noDeviceForChannel;
    }
    if (spec_.inputs[size_t(spec_.selected_input)] == kSyncMarkerInput) {
      // Limited-range luma, black 16 and white 235, untouched by the image controls.
      uint8_t v = starts_a_second(index, run_fps_) ? 235 : 16;
      argb.resize(size_t(spec_.width) * spec_.height * 4);
      for (size_t i = 0; i < argb.size(); i += 4) argb[i] = 0xFF, argb[i + 1] = argb[i + 2] = argb[i + 3] = v;
      return noErr;
    }
    render_test_pattern(spec_.selected_input, index, spec_.width, spec_.height, controls_, argb);
    return noErr;
  }

 private:
  // The smallest mode that covers the size asked and reaches the rate asked (the lowest
  // such rate), else the smallest that covers it (its highest rate), else the largest.
  VideoDeviceSpec::Mode pick_mode() const {
    auto rank = [&](const VideoDeviceSpec::Mode& m) {
      const bool covers = m.width >= want_width_ && m.height >= want_height_;
      const bool meets = want_fps_ <= 0 || m.fps >= want_fps_ - 0.01;
      const int64_t area = int64_t(m.width) * m.height;
      return std::tuple(covers ? (meets ? 0 : 1) : 2, covers ? area : -area, meets && want_fps_ > 0 ? m.fps : -m.fps);
    };
    return *std::min_element(spec_.modes.begin(), spec_.modes.end(),
                             [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  }

  ImageControls controls_, defaults_;
  double run_fps_ = spec_.fps;
  double want_fps_ = 0;
  int want_width_ = 0, want_height_ = 0;
  int users_ = 0;  // runs streaming from it
  bool lost_ = false;
};

class SyntheticMicrophone final : public SyntheticDevice<SoundSource, SoundDeviceSpec> {
 public:
  explicit SyntheticMicrophone(const SoundDeviceSpec& spec)
      : SyntheticDevice(spec, {"Tone", kSyncMarkerInput}) {
    spec_.sample_rate = std::clamp(spec_.sample_rate, 8000, 65535);
    spec_.level = std::clamp(spec_.level, 0.0, 1.0);
    spec_.channels = std::clamp(spec_.channels, 0, 2);
    spec_.rate_error_ppm = std::clamp(spec_.rate_error_ppm, -10000.0, 10000.0);
  }
  int sample_rate() const override { return spec_.sample_rate; }
  int channels() const override { return spec_.channels; }
  // With a rate error the microphone runs on a clock of its own, as a sound card does:
  // samples exist once its clock has made them, and the grabber takes them as they come.
  // Like a card it holds half a second: when it is not read for longer (block_ready and
  // clock_point read it), it overruns, and what it made since it was last read is lost
  // and reads as silence.
  bool live() const override { return spec_.rate_error_ppm != 0; }
  // On its own clock it is shared as a card is: it runs from its first start, and a
  // run that joins begins at the latest sample made. Grabber-clocked, every run has
  // samples from 0 of its own.
  OSErr start(int, int, double, int64_t* first_frame) override {
    if (users_++ == 0) {
      start_us_ = int64_t(now_us());
      read_to_ = 0;
      lost_.clear();
    }
    *first_frame = live() ? made() : 0;
    return noErr;
  }
  void stop() override { users_ = std::max(0, users_ - 1); }
  bool block_ready(int64_t first, int count) override { return !live() || first + count <= read(); }
  bool clock_point(int64_t* samples, int64_t* at_us) override {
    if (!live()) return false;
    *at_us = int64_t(now_us());
    *samples = read();
    return true;
  }
  OSErr read_block(int64_t first, int count, double gain, int16_t* out) override {
    double w = 2.0 * std::numbers::pi * spec_.tone_hz / spec_.sample_rate;
    double amp = spec_.level * 32767.0 * gain;
    int peak = 0;
    const int n = spec_.channels;
    const bool marker = spec_.inputs[size_t(spec_.selected_input)] == kSyncMarkerInput;
    const double real_rate = spec_.sample_rate * (1.0 + spec_.rate_error_ppm * 1e-6);
    for (int i = 0; i < count; ++i) {
      double x;
      if (marker) {
        // 1 kHz at half of full scale for the first 100 ms of each second of the
        // platform clock, as this microphone's own clock places its samples.
        double t = double(first + i) / real_rate;
        bool on = t - std::floor(t) < 0.1;
        x = on ? 16384.0 * gain * std::sin(2.0 * std::numbers::pi * 1000.0 * double(first + i) / spec_.sample_rate)
               : 0.0;
      } else {
        x = amp * std::sin(w * double(first + i));
      }
      if (is_lost(first + i)) x = 0;
      for (int ch = 0; ch < n; ++ch) {
        long s = std::clamp(std::lround(ch ? x / 2 : x), -32768L, 32767L);
        out[size_t(i) * n + ch] = static_cast<int16_t>(s);
        peak = std::max(peak, int(std::labs(s)));
      }
    }
    level_ = std::min(1.0, peak / 32767.0);
    return noErr;
  }
  double level() const override { return level_; }

 private:
  // Samples the microphone's clock has made since it started.
  int64_t made() const {
    int64_t since = int64_t(now_us()) - start_us_;
    if (since <= 0) return 0;
    return int64_t(double(since) * spec_.sample_rate * (1.0 + spec_.rate_error_ppm * 1e-6) / 1e6);
  }
  // Reads what the microphone made since it was last read, as a card is drained.
  int64_t read() {
    const int64_t now = made();
    if (now - read_to_ > spec_.sample_rate / 2) {
      ++counters().sound_overruns;
      lost_.emplace_back(read_to_, now);
    }
    read_to_ = now;
    return now;
  }
  bool is_lost(int64_t frame) const {
    for (auto& [from, to] : lost_)
      if (frame >= from && frame < to) return true;
    return false;
  }
  double level_ = 0;
  int64_t start_us_ = 0;
  int users_ = 0;     // runs capturing from it
  int64_t read_to_ = 0;  // made by the last read
  std::vector<std::pair<int64_t, int64_t>> lost_;  // frames lost to overruns, [from, to)
};

}  // namespace

std::shared_ptr<VideoSource> make_synthetic_camera(const VideoDeviceSpec& spec) {
  return std::make_shared<SyntheticCamera>(spec);
}
std::shared_ptr<SoundSource> make_synthetic_microphone(const SoundDeviceSpec& spec) {
  return std::make_shared<SyntheticMicrophone>(spec);
}

const VideoDeviceSpec* synthetic_spec(const VideoSource& d) {
  auto* cam = dynamic_cast<const SyntheticCamera*>(&d);
  return cam ? &cam->spec() : nullptr;
}
const SoundDeviceSpec* synthetic_spec(const SoundSource& d) {
  auto* mic = dynamic_cast<const SyntheticMicrophone*>(&d);
  return mic ? &mic->spec() : nullptr;
}
void set_synthetic_traits(VideoSource& d, const SyntheticTraits& traits) {
  if (auto* cam = dynamic_cast<SyntheticCamera*>(&d)) cam->set_traits(traits);
}
void set_synthetic_traits(SoundSource& d, const SyntheticTraits& traits) {
  if (auto* mic = dynamic_cast<SyntheticMicrophone*>(&d)) mic->set_traits(traits);
}

}  // namespace capvox::platform::capture

namespace capvox::platform {

using namespace capvox::platform::capture;

void render_test_pattern(int input, int64_t frame, int width, int height, const ImageControls& controls,
                         std::vector<uint8_t>& argb) {
  if (width <= 0 || height <= 0) {
    argb.clear();
    return;
  }
  argb.resize(size_t(width) * height * 4);
  Adjustment p = adjustment_for(controls);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = argb.data() + size_t(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      Rgb c = base_pixel(input, frame, x, y, width, height);
      int v[3] = {c.r, c.g, c.b};
      if (p.matrix) {
        int o[3];
        for (int r = 0; r < 3; ++r)
          o[r] = std::clamp((p.m[r][0] * v[0] + p.m[r][1] * v[1] + p.m[r][2] * v[2] + 2048) >> 12, 0, 255);
        v[0] = o[0], v[1] = o[1], v[2] = o[2];
      }
      uint8_t* px = row + x * 4;
      px[0] = 0xFF;
      for (int ch = 0; ch < 3; ++ch) px[1 + ch] = p.lut[ch][v[ch]];
    }
    if (p.sharp != 0 && width > 2) {
      // v + k (2v - left - right) / 2, from the unfiltered neighbours.
      int k = static_cast<int>(std::lround(p.sharp * 1024));
      for (int ch = 1; ch < 4; ++ch) {
        int left = row[ch], cur = row[ch];
        for (int x = 0; x < width; ++x) {
          int right = x + 1 < width ? row[(x + 1) * 4 + ch] : cur;
          int out = cur + ((k * (2 * cur - left - right)) >> 11);
          left = cur;
          row[x * 4 + ch] = static_cast<uint8_t>(std::clamp(out, 0, 255));
          cur = right;
        }
      }
    }
  }
}

int64_t read_frame_counter(const uint8_t* argb, int width, int height, int rowBytes) {
  if (!argb || width < kCounterBits || height < 6) return -1;
  int y = height * 5 / 6 + (height - height * 5 / 6) / 2;
  int64_t n = 0;
  for (int cell = 0; cell < kCounterBits; ++cell) {
    int x = (2 * cell + 1) * width / (2 * kCounterBits);
    const uint8_t* px = argb + size_t(y) * rowBytes + size_t(x) * 4;
    int lum = (px[1] + px[2] + px[3]) / 3;
    n = (n << 1) | (lum >= 128 ? 1 : 0);
  }
  return n;
}

}  // namespace capvox::platform
