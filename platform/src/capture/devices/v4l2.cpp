// V4L2 cameras: every /dev/video* node that captures and streams. Frames come by mmap
// streaming, dequeued without blocking from SGIdle; MJPEG is asked for first and passed
// on as it came, YUYV and UYVY next, then what libyuv converts. The image controls map
// onto the device's V4L2 controls, scaled to 16-bit levels.
//
// A device that cannot be opened (busy, no permission) is listed as unavailable with
// the reason in the device log. One that goes away while streaming answers
// noDeviceForChannel from then on.
#include "capture/devices/v4l2.h"

#include "capture/devices/backend.h"
#include "capture/format/convert.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

namespace capvox::platform::capture::v4l2 {

uint32_t pick_pixel_format(const std::vector<uint32_t>& offered) {
  const uint32_t preferred[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY};
  for (uint32_t p : preferred)
    if (std::find(offered.begin(), offered.end(), p) != offered.end()) return p;
  for (uint32_t f : offered)
    if (convertible_fourcc(f)) return f;
  return 0;
}

Size pick_frame_size(const std::vector<Size>& offered, Size want) {
  if (offered.empty()) return want;
  const int64_t area = int64_t(want.width) * want.height;
  Size best = offered.front();
  int64_t bestDist = -1, bestArea = 0;
  for (Size s : offered) {
    if (s == want) return s;
    int64_t a = int64_t(s.width) * s.height, d = std::llabs(a - area);
    if (bestDist < 0 || d < bestDist || (d == bestDist && a < bestArea)) best = s, bestDist = d, bestArea = a;
  }
  return best;
}

Size fit_frame_size(Size min, Size max, Size step, Size want) {
  auto fit = [](int v, int lo, int hi, int st) {
    v = std::clamp(v, lo, hi);
    if (st > 1) v = lo + (v - lo) / st * st;
    return v;
  };
  return {fit(want.width, min.width, max.width, step.width), fit(want.height, min.height, max.height, step.height)};
}

namespace {

// MJPEG first, then packed 4:2:2, then what converts; -1 for what does not.
int format_rank(uint32_t f) {
  if (!pick_pixel_format({f})) return -1;
  const uint32_t order[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY};
  for (int i = 0; i < 4; ++i)
    if (order[i] == f) return i / 2;
  return 2;
}

}  // namespace

Mode choose_mode(const std::vector<FormatModes>& formats, Size bounds, double fps, uint32_t only) {
  struct Candidate {
    Mode mode;
    int group, rank;
    int64_t area;
    double top;
  };
  std::optional<Candidate> best;
  for (const FormatModes& f : formats) {
    const int rank = format_rank(f.fourcc);
    if (rank < 0 || (only && f.fourcc != only)) continue;
    for (const SizeModes& s : f.sizes) {
      Size size = s.min;
      if (s.type != V4L2_FRMSIZE_TYPE_DISCRETE) {  // the bounds rounded up onto the steps
        Size st{std::max(1, s.step.width), std::max(1, s.step.height)};
        size = fit_frame_size(s.min, s.max, st, {bounds.width + st.width - 1, bounds.height + st.height - 1});
      }
      double top = s.fps.empty() ? 0 : *std::max_element(s.fps.begin(), s.fps.end());
      double rate = top;
      if (fps > 0 && !s.fps.empty()) {
        if (s.rate_type == V4L2_FRMIVAL_TYPE_DISCRETE) {
          for (double r : s.fps)
            if (r >= fps - 0.01 && r < rate) rate = r;
        } else {
          rate = std::clamp(fps, s.fps.front(), top);
        }
      }
      const bool covers = size.width >= bounds.width && size.height >= bounds.height;
      const bool meets = fps <= 0 || s.fps.empty() || top >= fps - 0.01;
      // Where nothing covers the bounds the largest mode is taken whatever its rate, as
      // a driver's own TRY_FMT answers: the picture scaled down least.
      const int group = covers ? (meets ? 0 : 1) : 2;
      Candidate c{{f.fourcc, size, rate}, group * 2 + (meets ? 0 : 1), rank, int64_t(size.width) * size.height, top};
      auto better = [&](const Candidate& a, const Candidate& b) {
        if (a.group / 2 != b.group / 2) return a.group < b.group;
        if (a.group < 4 && a.group != b.group) return a.group < b.group;
        if (a.area != b.area) return a.group < 4 ? a.area < b.area : a.area > b.area;
        if (a.group != b.group) return a.group < b.group;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.top > b.top;
      };
      if (!best || better(c, *best)) best = c;
    }
  }
  return best ? best->mode : Mode{};
}

std::string fourcc_name(uint32_t f) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char((f >> (8 * i)) & (i == 3 ? 0x7F : 0xFF));
  return f & (1u << 31) ? s + "-BE" : s;
}

namespace {

std::string rate_text(double fps) {
  char b[64];
  std::snprintf(b, sizeof b, "%.3fs (%.3f fps)", fps > 0 ? 1.0 / fps : 0.0, fps);
  return b;
}

}  // namespace

std::string modes_text(const std::vector<FormatModes>& formats, bool multiplanar) {
  std::string out = std::string("ioctl: VIDIOC_ENUM_FMT\n\tType: Video Capture") + (multiplanar ? " Multiplanar\n" : "\n");
  char b[160];
  for (size_t i = 0; i < formats.size(); ++i) {
    const FormatModes& f = formats[i];
    std::snprintf(b, sizeof b, "\n\t[%zu]: '%s' (%s%s)\n", i, fourcc_name(f.fourcc).c_str(), f.description.c_str(),
                  f.compressed ? ", compressed" : "");
    out += b;
    for (const SizeModes& s : f.sizes) {
      if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE)
        std::snprintf(b, sizeof b, "\t\tSize: Discrete %dx%d\n", s.min.width, s.min.height);
      else
        std::snprintf(b, sizeof b, "\t\tSize: %s %dx%d - %dx%d with step %d/%d\n",
                      s.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? "Continuous" : "Stepwise", s.min.width, s.min.height,
                      s.max.width, s.max.height, s.step.width, s.step.height);
      out += b;
      if (s.fps.empty()) continue;
      if (s.rate_type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        for (double r : s.fps) out += "\t\t\tInterval: Discrete " + rate_text(r) + "\n";
      } else {
        std::snprintf(b, sizeof b, "\t\t\tInterval: %s %.3fs - %.3fs (%.3f-%.3f fps)\n",
                      s.rate_type == V4L2_FRMIVAL_TYPE_CONTINUOUS ? "Continuous" : "Stepwise", 1.0 / s.fps.back(),
                      1.0 / s.fps.front(), s.fps.back(), s.fps.front());
        out += b;
      }
    }
  }
  return out;
}

YcbcrColour ycbcr_colour(uint32_t colorspace, uint32_t enc, uint32_t quantization, bool extended) {
  if (!extended) return {};
  if (enc == V4L2_YCBCR_ENC_DEFAULT) {
    switch (colorspace) {
      case V4L2_COLORSPACE_REC709:
      case V4L2_COLORSPACE_DCI_P3: enc = V4L2_YCBCR_ENC_709; break;
      case V4L2_COLORSPACE_BT2020: enc = V4L2_YCBCR_ENC_BT2020; break;
      case V4L2_COLORSPACE_SMPTE240M: enc = V4L2_YCBCR_ENC_SMPTE240M; break;
      default: enc = V4L2_YCBCR_ENC_601;
    }
  }
  YcbcrColour c;
  switch (enc) {
    case V4L2_YCBCR_ENC_601:
    case V4L2_YCBCR_ENC_SYCC: break;
    case V4L2_YCBCR_ENC_709: c.matrix = YcbcrMatrix::Bt709; break;
    case V4L2_YCBCR_ENC_XV601: return c;  // xvYCC: always limited, its extended gamut clipped
    case V4L2_YCBCR_ENC_XV709: return {YcbcrMatrix::Bt709, false};
    case V4L2_YCBCR_ENC_BT2020: c.matrix = YcbcrMatrix::Bt2020; break;
    default: return c;
  }
  // Y'CbCr is limited range by default but in the JPEG colorspace.
  c.full_range = quantization == V4L2_QUANTIZATION_FULL_RANGE ||
                 (quantization == V4L2_QUANTIZATION_DEFAULT && colorspace == V4L2_COLORSPACE_JPEG);
  return c;
}

std::string colour_text(YcbcrColour c) {
  if (c == YcbcrColour{}) return {};
  const char* m = c.matrix == YcbcrMatrix::Bt709 ? "BT.709" : c.matrix == YcbcrMatrix::Bt2020 ? "BT.2020" : "BT.601";
  return std::string(m) + (c.full_range ? " full range" : " limited range");
}

bool plausible_stamp(uint32_t flags, int64_t stamp, int64_t started, int64_t previous, int64_t now) {
  const uint32_t clock = flags & V4L2_BUF_FLAG_TIMESTAMP_MASK;
  return (clock == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC || clock == V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN) && stamp > 0 &&
         stamp >= started && stamp > previous && stamp <= now;
}

void FrameTimer::reset(double fps) {
  have_ = has_lower_ = false;
  n_ = last_time_ = 0;
  x_ = 0;
  last_stamp_ = -1;
  stamped_ = false;
  missed_ = -1;
  lost_before_ = 0;
  recent_.clear();
  period_ = fps > 0 ? 1e6 / fps : 1e6 / 30;
}

int64_t FrameTimer::time(uint32_t sequence, int64_t stamp, int64_t taken) {
  lost_before_ = 0;
  const int64_t missed = missed_;
  missed_ = -1;
  if (have_) {
    int64_t step = int64_t(uint32_t(sequence - last_seq_));
    // A sequence that does not move counts frames one by one; one that jumps further
    // than the time taken allows is no count of lost frames.
    const int64_t most = int64_t((double(taken - last_time_) + std::max(2 * period_, 100000.0)) / period_) + 1;
    const bool counted = step > 0 && step <= most;
    if (!counted) step = 1;
    // Stamps on a clock of the driver's own (vivid's run ahead of ours) still say how far
    // apart frames were made, finer than whole periods: where they step by whole periods
    // (those the sequence counts, if it counts), the frame is placed by them.
    const double d = double(stamp - last_stamp_) / period_;
    const int64_t k = std::llround(d);
    if (stamp > 0 && last_stamp_ > 0 && k >= 1 && k <= most && std::abs(d - double(k)) < 0.25 && (!counted || k == step)) {
      n_ += k;
      x_ += d;
      lost_before_ = k - 1;
      stamped_ = true;
    } else {
      n_ += step;
      x_ += double(step);
      lost_before_ = step - 1;
      stamped_ = false;
    }
  }
  last_seq_ = sequence;
  last_stamp_ = stamp;
  auto start = [&] {
    have_ = true;
    x0_ = x_;
    origin_ = double(taken);
    crossed_ = 0;
    upper_ = 0;
    has_lower_ = missed >= 0 && missed < taken;
    lower_ = has_lower_ ? double(missed - taken) : 0;
  };
  if (!have_) start();
  // Each bound is let go of by a little more a frame than the line may be off the
  // camera's real rate: 0.05 % of a period where frames are placed by their count at
  // the mode's rate (a camera whose clock is further off it wanders within the bounds),
  // a hundredth of that where the driver's stamps place them.
  const double creep = period_ * (stamped_ ? 5e-6 : 5e-4);
  double line = origin_ + (x_ - x0_) * period_;
  upper_ = std::min(upper_ + creep, double(taken) - line);
  if (watched_) upper_ = watched_upper(double(taken) - line);
  if (missed >= 0) {
    const double l = double(missed) - line;
    lower_ = has_lower_ ? std::max(lower_ - creep, l) : l;
    has_lower_ = true;
  } else if (has_lower_) {
    lower_ -= creep;
  }
  // The bounds crossed. Far (the camera stopped and came back), or for some frames in
  // a row that had a lower bound of their own (its clock is far from the period
  // measured, or the frames came later, as from a feed that stalled): a new line from
  // this frame. A frame or two that came late, as from a camera whose machine stalled,
  // keep to the line, which holds the camera's steady period. Frames without a lower
  // bound of their own (a second one taken at once) neither count nor end the count.
  if (has_lower_ && lower_ > upper_ + period_ / 4) {
    if (lower_ > upper_ + std::max(2 * period_, 100000.0) || (missed >= 0 && ++crossed_ >= 4)) {
      start();
      line = origin_;
      recent_.clear();
    } else {
      lower_ = upper_;
    }
  } else if (missed >= 0) {
    crossed_ = 0;
  }
  const double offset = !watched_ && has_lower_ && lower_ < upper_ ? (upper_ + lower_) / 2 : upper_;
  int64_t t = std::min<int64_t>(taken, std::llround(line + offset));
  return last_time_ = std::max(t, last_time_);
}

// Watched, a frame's `taken` is when it came, late only by the watch's waking (or
// later, for one that was there when the watch looked): the least late of the last
// second's is the line's upper bound. A bound that only crept up would hold a line
// begun early for many seconds.
double FrameTimer::watched_upper(double offset) {
  const size_t keep = size_t(std::max(8.0, std::round(1e6 / period_)));
  recent_.push_back(offset);
  while (recent_.size() > keep) recent_.pop_front();
  return *std::min_element(recent_.begin(), recent_.end());
}

void ReadyWatch::start(int fd) {
  if (running()) return;
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return;  // frames are then timed by the idle's polls alone
  std::lock_guard lock(mutex_);
  stop_ = noted_ = false;
  started_ = int64_t(now_us());
  thread_ = std::thread([this, fd] { run(fd); });
}

void ReadyWatch::stop() {
  if (!running()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  taken_.notify_all();
  thread_.join();
  ::close(wake_);
  wake_ = -1;
}

bool ReadyWatch::took(int64_t* after_us, int64_t* by_us, bool* before_start) {
  std::lock_guard lock(mutex_);
  ++generation_;
  const bool noted = noted_;
  noted_ = false;
  *after_us = after_, *by_us = by_, *before_start = noted && before_start_;
  if (noted) taken_.notify_all();
  return noted;
}

void ReadyWatch::run(int fd) {
  pthread_setname_np(pthread_self(), "capvox-ready");
  std::unique_lock lock(mutex_);
  for (bool first = true; !stop_; first = false) {
    const uint64_t generation = generation_;
    lock.unlock();
    const int64_t before = int64_t(now_us());
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(p, 2, 1000);
    const int64_t after = int64_t(now_us());
    lock.lock();
    if (stop_) break;
    if (r < 0 || (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
      taken_.wait_for(lock, std::chrono::milliseconds(10));
      continue;
    }
    // Nothing came, or the grabber took a frame meanwhile: which one this was is not known.
    if (!(p[0].revents & POLLIN) || generation_ != generation) continue;
    // A poll that waited found the queue empty when it began, and woke as the frame came.
    noted_ = true;
    after_ = after - before > 500 ? before : -1;
    by_ = after;
    // There at a first look that came at once after the stream began: made before it.
    before_start_ = first && after_ < 0 && before - started_ < 2000;
    taken_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_ || generation_ != generation; });
  }
}

uint16_t level_of(int64_t value, int64_t min, int64_t max) {
  if (max <= min) return 0;
  value = std::clamp(value, min, max);
  return static_cast<uint16_t>(std::llround(double(value - min) * 65535.0 / double(max - min)));
}

int64_t value_of(uint16_t level, int64_t min, int64_t max, int64_t step) {
  if (max <= min) return min;
  if (step < 1) step = 1;
  double steps = double(level) * double(max - min) / 65535.0 / double(step);
  return std::clamp<int64_t>(min + std::llround(steps) * step, min, max);
}

}  // namespace capvox::platform::capture::v4l2

namespace capvox::platform::capture {
namespace {

using v4l2::Size;

int xioctl(int fd, unsigned long req, void* arg) {
  int r;
  do r = ioctl(fd, req, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

OSErr error_of(int e) {
  switch (e) {
    case ENODEV:
    case ENXIO: return noDeviceForChannel;
    case EBUSY: return deviceCantMeetRequest;
    case EINVAL:
    case ERANGE: return paramErr;
    case ENOMEM: return memFullErr;
    default: return ioErr;
  }
}

int64_t monotonic_us() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The image controls and the V4L2 controls that carry them.
struct ControlMap {
  uint16_t ImageControls::*field;
  uint32_t cid;
};
const ControlMap kLevels[] = {
    {&ImageControls::brightness, V4L2_CID_BRIGHTNESS}, {&ImageControls::contrast, V4L2_CID_CONTRAST},
    {&ImageControls::saturation, V4L2_CID_SATURATION}, {&ImageControls::hue, V4L2_CID_HUE},
    {&ImageControls::sharpness, V4L2_CID_SHARPNESS},   {&ImageControls::white_level, V4L2_CID_WHITENESS},
    {&ImageControls::black_level, V4L2_CID_BLACK_LEVEL},
};
constexpr size_t kLevelCount = std::size(kLevels);

struct Control {
  bool present = false;
  int64_t min = 0, max = 0, step = 1, def = 0;
  int last_level = -1;  // the level last set, while the device still holds its value
};

constexpr unsigned kBuffers = 4;

class V4l2Camera final : public VideoSource {
 public:
  explicit V4l2Camera(std::string path) : path_(std::move(path)) { probe(); }
  ~V4l2Camera() override {
    stop_stream();
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& path() const { return path_; }
  bool same_device(const std::string& bus, const std::string& card) const { return bus == bus_ && card == name_; }
  bool gone() const { return gone_; }
  // Whether the device behind the node is still there: a driver may take it away and
  // leave the node (vivid's Disconnect), which answers ENODEV from then on.
  bool present() const {
    if (gone_ || open_errno_ == ENODEV || open_errno_ == ENXIO) return false;
    v4l2_capability cap{};
    return fd_ < 0 || xioctl(fd_, VIDIOC_QUERYCAP, &cap) == 0 || (errno != ENODEV && errno != ENXIO);
  }
  bool open_ok() const { return fd_ >= 0; }
  bool capture() const { return capture_; }

  std::string name() const override { return name_; }
  // Cameras of one model share the driver's name: each after the first is listed as
  // "NAME (2)", "NAME (3)", ..., so that each can be chosen by name.
  const std::string& driver_name() const { return card_; }
  void rename(std::string name) { name_ = std::move(name); }
  int32_t flags() const override { return fd_ >= 0 && !gone_ ? 0 : 1; }
  bool available() const override { return fd_ >= 0 && !gone_; }
  std::vector<std::string> inputs() const override { return inputs_; }
  int input() const override { return input_; }
  OSErr select_input(int index) override {
    if (fd_ < 0 || gone_) return noDeviceForChannel;
    if (index < 0 || index >= int(inputs_.size())) return paramErr;
    bool was = streaming_;
    if (was) stop_stream();
    int i = index;
    OSErr err = xioctl(fd_, VIDIOC_S_INPUT, &i) < 0 ? error_of(errno) : OSErr(noErr);
    if (!err) {
      input_ = index;
      negotiate(false);  // each input has its own formats and sizes
    }
    if (was) {
      OSErr e = start_stream();
      if (!err) err = e;
    }
    return err;
  }
  std::string describe() const override {
    if (fd_ < 0) return path_ + ": " + why_;
    return path_ + ", " + v4l2::fourcc_name(pixfmt_) + (gone_ ? ", gone" : "");
  }

  std::vector<VideoFormat> formats() const override { return {format()}; }
  VideoFormat format() const override { return {width_, height_, fps_}; }

  ImageControls controls() const override {
    ImageControls c;
    for (size_t i = 0; i < kLevelCount; ++i) {
      const Control& k = ctl_[i];
      if (!k.present) continue;
      int64_t v;
      if (!get(kLevels[i].cid, &v)) continue;
      // The level set last reads back as set while the device keeps its value.
      c.*kLevels[i].field = k.last_level >= 0 && v == v4l2::value_of(uint16_t(k.last_level), k.min, k.max, k.step)
                                ? uint16_t(k.last_level)
                                : v4l2::level_of(v, k.min, k.max);
    }
    int64_t g;
    if (gamma_.present && gamma_.def > 0 && get(V4L2_CID_GAMMA, &g))
      for (int ch = 0; ch < 3; ++ch) {
        int32_t mine = gamma_set_[ch];
        c.gamma[ch] = mine > 0 && gamma_value(mine) == g ? mine : int32_t(std::llround(65536.0 * g / gamma_.def));
      }
    return c;
  }
  ImageControls defaults() const override {
    ImageControls d;
    for (size_t i = 0; i < kLevelCount; ++i)
      if (ctl_[i].present) d.*kLevels[i].field = v4l2::level_of(ctl_[i].def, ctl_[i].min, ctl_[i].max);
    return d;
  }
  OSErr set_controls(const ImageControls& want) override {
    if (fd_ < 0 || gone_) return noDeviceForChannel;
    ImageControls now = controls();
    // Everything asked for must exist before anything is set.
    for (size_t i = 0; i < kLevelCount; ++i)
      if (want.*kLevels[i].field != now.*kLevels[i].field && !ctl_[i].present) return digiUnimpErr;
    bool gammaChanged = false;
    for (int ch = 0; ch < 3; ++ch) {
      if (want.gamma[ch] == now.gamma[ch]) continue;
      if (want.gamma[ch] <= 0 || want.gamma[ch] > 10 * 65536) return paramErr;
      gammaChanged = true;
    }
    if (gammaChanged && !(gamma_.present && gamma_.def > 0)) return digiUnimpErr;
    for (size_t i = 0; i < kLevelCount; ++i) {
      uint16_t level = want.*kLevels[i].field;
      if (level == now.*kLevels[i].field) continue;
      Control& k = ctl_[i];
      if (OSErr e = set(kLevels[i].cid, v4l2::value_of(level, k.min, k.max, k.step))) return e;
      k.last_level = level;
    }
    if (gammaChanged) {
      // One gamma on the device: the channel changed last gives it.
      for (int ch = 0; ch < 3; ++ch)
        if (want.gamma[ch] != now.gamma[ch]) {
          if (OSErr e = set(V4L2_CID_GAMMA, gamma_value(want.gamma[ch]))) return e;
          for (int o = 0; o < 3; ++o) gamma_set_[o] = want.gamma[ch];
        }
    }
    return noErr;
  }
  void set_defaults(const ImageControls&) override {}  // the device's own
  OSErr control_status(uint16_t ImageControls::*field) const override {
    if (fd_ < 0 || gone_) return noDeviceForChannel;
    for (size_t i = 0; i < kLevelCount; ++i)
      if (kLevels[i].field == field) return ctl_[i].present ? OSErr(noErr) : OSErr(digiUnimpErr);
    return noErr;
  }
  OSErr gamma_status() const override {
    if (fd_ < 0 || gone_) return noDeviceForChannel;
    return gamma_.present && gamma_.def > 0 ? OSErr(noErr) : OSErr(digiUnimpErr);
  }

  bool frame_ready(int64_t) override { return false; }
  OSErr read_frame(int64_t, std::vector<uint8_t>&) override { return cantDoThatInCurrentMode; }

  bool live() const override { return true; }
  bool exclusive() const override { return true; }
  void request_rate(double fps) override { want_fps_ = fps; }
  void request_size(int width, int height) override { want_size_ = {width, height}; }
  std::string modes() const override { return v4l2::modes_text(modes_, mplane_); }
  bool request_pixel_format(uint32_t fourcc) override {
    if (fourcc && !std::any_of(modes_.begin(), modes_.end(), [&](auto& f) { return f.fourcc == fourcc; })) return false;
    if (fourcc && !v4l2::pick_pixel_format({fourcc})) return false;
    want_fourcc_ = fourcc;
    return true;
  }
  std::string mode() const override {
    char b[64];
    std::snprintf(b, sizeof b, " %dx%d at %g fps", width_, height_, std::round(fps_ * 100) / 100);
    const std::string colour = v4l2::colour_text(colour_);
    return v4l2::fourcc_name(pixfmt_) + b + (colour.empty() ? "" : ", " + colour);
  }
  int queue_depth() const override { return int(buffers_.empty() ? kBuffers : buffers_.size()); }
  OSErr start() override {
    if (users_ > 0) {
      ++users_;
      return noErr;
    }
    if (OSErr e = start_stream()) return e;
    users_ = 1;
    return noErr;
  }
  void stop() override {
    if (users_ > 0 && --users_ == 0) stop_stream();
  }
  bool wait_frame(int64_t timeout_us) override {
    if (gone_ || !streaming_) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(std::clamp<int64_t>((timeout_us + 999) / 1000, 0, 1000))) > 0 && (p.revents & POLLIN);
  }
  OSErr poll_frame(RawFrame& out, bool& got) override {
    got = false;
    if (gone_) return noDeviceForChannel;
    if (!streaming_) return cantDoThatInCurrentMode;
    requeue_held();
    v4l2_plane planes[VIDEO_MAX_PLANES]{};
    v4l2_buffer b = buffer_query(planes);
    if (xioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
      if (errno == EAGAIN) {
        timer_.missed(int64_t(now_us()));
        return noErr;
      }
      int e = errno;
      if (e == ENODEV || e == ENXIO) lose(e);
      device_log(path_ + ": cannot take a frame: " + std::strerror(e));
      return error_of(e);
    }
    ready_ = ReadyBounds{};
    if (watch_.running()) ready_.seen = watch_.took(&ready_.after, &ready_.by, &ready_.before_start);
    if (b.index >= buffers_.size()) return ioErr;
    held_ = int(b.index);
    if (b.flags & V4L2_BUF_FLAG_ERROR) return codecBadDataErr;  // requeued next call
    const Buffer& buf = buffers_[b.index];
    out = RawFrame{};
    if (mplane_) {
      // Each plane's payload begins at its data offset.
      for (uint32_t i = 0; i < std::min<uint32_t>(b.length, 3); ++i) {
        const v4l2_plane& pl = planes[i];
        const size_t used = std::min<size_t>(pl.bytesused, buf.length[i]), at = std::min<size_t>(pl.data_offset, used);
        Plane view{static_cast<const uint8_t*>(buf.mem[i]) + at, used - at, int(bytes_per_line_[i])};
        if (i == 0) out.data = view.data, out.size = view.size, out.stride = view.stride;
        else out.chroma[i - 1] = view;
      }
    } else {
      out.data = static_cast<const uint8_t*>(buf.mem[0]);
      out.size = std::min<size_t>(b.bytesused, buf.length[0]);
      out.stride = int(bytes_per_line_[0]);
    }
    if (out.size == 0) return codecBadDataErr;
    out.width = width_;
    out.height = height_;
    out.capture_us = capture_time(b);
    out.lost_before = timer_.lost_before();
    out.colour = colour_;
    switch (pixfmt_) {
      case V4L2_PIX_FMT_MJPEG:
      case V4L2_PIX_FMT_JPEG: out.type = FourCC("jpeg"); break;
      case V4L2_PIX_FMT_YUYV: out.type = FourCC("yuvs"); break;
      case V4L2_PIX_FMT_UYVY: out.type = FourCC("2vuy"); break;
      default: out.type = kOtherFrame, out.fourcc = pixfmt_;
    }
    got = true;
    return noErr;
  }

 private:
  struct Buffer {
    void* mem[VIDEO_MAX_PLANES];
    size_t length[VIDEO_MAX_PLANES] = {};
    Buffer() { std::fill(std::begin(mem), std::end(mem), MAP_FAILED); }
  };

  // A buffer of the stream's type and memory, its planes in `planes` when multi-planar.
  v4l2_buffer buffer_query(v4l2_plane* planes) const {
    v4l2_buffer b{};
    b.type = buf_type_;
    b.memory = V4L2_MEMORY_MMAP;
    if (mplane_) {
      b.m.planes = planes;
      b.length = planes_;
    }
    return b;
  }

  // A frame's capture time on the platform clock: the kernel's stamp while the stream's
  // stamps are plausible, else (from then on, so times never mix) the frame timer's.
  // Where the ready watch saw the frame become ready, that bounds it more tightly than
  // the polls of the idle: no later than the watch saw it, no earlier than the watch
  // found the queue empty.
  int64_t capture_time(const v4l2_buffer& b) {
    const int64_t mono = monotonic_us(), platform = int64_t(now_us());
    const int64_t stamp = int64_t(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec;
    if (ready_.seen && ready_.after >= 0) timer_.missed(ready_.after);
    timer_.watched(watch_.running());
    int64_t taken = ready_.seen ? std::min(ready_.by, platform) : platform;
    // A frame there as soon as the stream began was made before (v4l2loopback hands a
    // new reader the last frame written): it is the stream's start.
    if (ready_.before_start) taken = std::min(taken, stream_start_us_);
    const int64_t timed = timer_.time(b.sequence, stamp, taken);
    if (stamps_ok_ && !v4l2::plausible_stamp(b.flags, stamp, stream_start_mono_, last_stamp_, mono)) {
      stamps_ok_ = false;
      device_log(path_ + ": its buffer time stamps are not plausible; frames are timed by their sequence and rate");
      watch_.start(fd_);
    }
    if (!stamps_ok_) return timed;
    watch_.stop();  // the stamps say when
    last_stamp_ = stamp;
    return platform - (mono - stamp);
  }

  void unavailable(const std::string& why) {
    why_ = why;
    device_log(path_ + " (" + name_ + ") is unavailable: " + why);
  }
  void lose(int e) {
    if (gone_) return;
    gone_ = true;
    device_lost(name_, path_ + " (" + name_ + ") went away: " + std::strerror(e));
  }

  void probe() {
    name_ = sysfs_name();
    int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      open_errno_ = errno;
      if (errno != ENODEV && errno != ENXIO) unavailable(std::strerror(errno));
      return;
    }
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
      unavailable(std::string("VIDIOC_QUERYCAP: ") + std::strerror(errno));
      ::close(fd);
      return;
    }
    uint32_t caps = cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities;
    // Multi-planar only where the device has no single-planar interface.
    mplane_ = !(caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE);
    buf_type_ = mplane_ ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    capture_ = (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) && (caps & V4L2_CAP_STREAMING);
    name_.assign(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    card_ = name_;
    bus_.assign(reinterpret_cast<const char*>(cap.bus_info), strnlen(reinterpret_cast<const char*>(cap.bus_info), sizeof cap.bus_info));
    fd_ = fd;
    if (!capture_) return;
    for (uint32_t i = 0;; ++i) {
      v4l2_input in{};
      in.index = i;
      if (xioctl(fd_, VIDIOC_ENUMINPUT, &in) < 0) break;
      inputs_.emplace_back(reinterpret_cast<const char*>(in.name), strnlen(reinterpret_cast<const char*>(in.name), sizeof in.name));
    }
    int cur = 0;
    if (xioctl(fd_, VIDIOC_G_INPUT, &cur) == 0) input_ = cur;
    for (size_t i = 0; i < kLevelCount; ++i) query(kLevels[i].cid, ctl_[i]);
    query(V4L2_CID_GAMMA, gamma_);
    // Until a run asks for a size, the one the device is set to: its own or the one
    // another program left, which a channel of the camera's own size then keeps.
    v4l2_format f{};
    f.type = buf_type_;
    if (xioctl(fd_, VIDIOC_G_FMT, &f) == 0) {
      const int w = int(mplane_ ? f.fmt.pix_mp.width : f.fmt.pix.width);
      const int h = int(mplane_ ? f.fmt.pix_mp.height : f.fmt.pix.height);
      if (w > 0 && h > 0) want_size_ = {w, h};
    }
    negotiate(false);
  }

  std::string sysfs_name() const {
    std::string node = path_.substr(path_.find_last_of('/') + 1);
    std::ifstream f("/sys/class/video4linux/" + node + "/name");
    std::string n;
    std::getline(f, n);
    return n.empty() ? node : n;
  }

  void query(uint32_t cid, Control& k) {
    v4l2_queryctrl q{};
    q.id = cid;
    if (xioctl(fd_, VIDIOC_QUERYCTRL, &q) < 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED) ||
        (q.type != V4L2_CTRL_TYPE_INTEGER) || q.maximum <= q.minimum)
      return;
    k = Control{true, q.minimum, q.maximum, std::max(1, q.step), q.default_value, -1};
  }
  bool get(uint32_t cid, int64_t* v) const {
    v4l2_control c{cid, 0};
    if (fd_ < 0 || xioctl(fd_, VIDIOC_G_CTRL, &c) < 0) return false;
    *v = c.value;
    return true;
  }
  OSErr set(uint32_t cid, int64_t v) {
    v4l2_control c{cid, int32_t(v)};
    if (xioctl(fd_, VIDIOC_S_CTRL, &c) == 0) return noErr;
    int e = errno;
    if (e == ENODEV) lose(e);
    return e == EACCES ? OSErr(digiUnimpErr) : error_of(e);
  }
  int64_t gamma_value(int32_t fixed) const {
    return std::clamp<int64_t>(std::llround(double(fixed) * gamma_.def / 65536.0), gamma_.min, gamma_.max);
  }

  // What the selected input offers, and the mode for the bounds and rate asked last;
  // set on the device when `apply`. Until a run starts the device is left as it is:
  // listing devices changes no camera's format, nor one another program streams from.
  void negotiate(bool apply) {
    modes_.clear();
    for (uint32_t i = 0;; ++i) {
      v4l2_fmtdesc d{};
      d.index = i;
      d.type = buf_type_;
      if (xioctl(fd_, VIDIOC_ENUM_FMT, &d) < 0) break;
      v4l2::FormatModes f;
      f.fourcc = d.pixelformat;
      f.description.assign(reinterpret_cast<const char*>(d.description), strnlen(reinterpret_cast<const char*>(d.description), sizeof d.description));
      f.compressed = d.flags & V4L2_FMT_FLAG_COMPRESSED;
      for (uint32_t k = 0;; ++k) {
        v4l2_frmsizeenum e{};
        e.index = k;
        e.pixel_format = f.fourcc;
        if (xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &e) < 0) break;
        v4l2::SizeModes m;
        m.type = e.type;
        if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          m.min = m.max = {int(e.discrete.width), int(e.discrete.height)};
        } else {
          const auto& w = e.stepwise;
          m.min = {int(w.min_width), int(w.min_height)};
          m.max = {int(w.max_width), int(w.max_height)};
          m.step = {int(std::max(1u, w.step_width)), int(std::max(1u, w.step_height))};
        }
        rates(f.fourcc, e.type == V4L2_FRMSIZE_TYPE_DISCRETE ? m.min : m.max, m);
        f.sizes.push_back(std::move(m));
        if (e.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      }
      modes_.push_back(std::move(f));
    }
    v4l2::Mode m = v4l2::choose_mode(modes_, want_size_, want_fps_, want_fourcc_);
    if (!m.fourcc && want_fourcc_) {
      device_log(path_ + ": this input offers no " + v4l2::fourcc_name(want_fourcc_) + "; the mode is chosen from what it offers");
      m = v4l2::choose_mode(modes_, want_size_, want_fps_);
    }
    if (!m.fourcc) {
      unusable_ = "no pixel format it offers can be converted";
      device_log(path_ + ": " + unusable_);
      return;
    }
    unusable_.clear();
    if (apply) {
      set_format(m.fourcc, m.size, m.fps);
      return;
    }
    pixfmt_ = m.fourcc;
    width_ = std::clamp(m.size.width, 1, 4096);
    height_ = std::clamp(m.size.height, 1, 4096);
    fps_ = m.fps > 0 ? m.fps : current_fps();
  }
  // The rates of one size (a range's largest: the slowest it offers).
  void rates(uint32_t fourcc, v4l2::Size size, v4l2::SizeModes& m) {
    for (uint32_t k = 0;; ++k) {
      v4l2_frmivalenum e{};
      e.index = k;
      e.pixel_format = fourcc;
      e.width = uint32_t(size.width);
      e.height = uint32_t(size.height);
      if (xioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &e) < 0) break;
      auto fps = [](const v4l2_fract& t) { return t.numerator ? double(t.denominator) / t.numerator : 0.0; };
      m.rate_type = e.type;
      if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        m.fps.push_back(fps(e.discrete));
        continue;
      }
      m.fps = {fps(e.stepwise.max), fps(e.stepwise.min)};
      break;
    }
  }

  void set_format(uint32_t pick, Size size, double fps) {
    v4l2_format f{};
    f.type = buf_type_;
    // A device already in the mode keeps its format as it is: what another program or
    // a driver's own choice set (row strides, colour details) stays, and drivers that
    // renegotiate with the camera on every change are spared one.
    const bool same = xioctl(fd_, VIDIOC_G_FMT, &f) == 0 &&
                      (mplane_ ? f.fmt.pix_mp.pixelformat == pick && int(f.fmt.pix_mp.width) == size.width &&
                                     int(f.fmt.pix_mp.height) == size.height && f.fmt.pix_mp.field == V4L2_FIELD_NONE
                               : f.fmt.pix.pixelformat == pick && int(f.fmt.pix.width) == size.width &&
                                     int(f.fmt.pix.height) == size.height && f.fmt.pix.field == V4L2_FIELD_NONE);
    if (!same) {
      f = v4l2_format{};
      f.type = buf_type_;
      if (mplane_) {
        f.fmt.pix_mp.width = uint32_t(size.width);
        f.fmt.pix_mp.height = uint32_t(size.height);
        f.fmt.pix_mp.pixelformat = pick;
        f.fmt.pix_mp.field = V4L2_FIELD_NONE;
      } else {
        f.fmt.pix.width = uint32_t(size.width);
        f.fmt.pix.height = uint32_t(size.height);
        f.fmt.pix.pixelformat = pick;
        f.fmt.pix.field = V4L2_FIELD_NONE;
      }
      if (xioctl(fd_, VIDIOC_S_FMT, &f) < 0) {
        device_log(path_ + ": format " + v4l2::fourcc_name(pick) + " refused: " + std::strerror(errno));
        f = v4l2_format{};
        f.type = buf_type_;
        if (xioctl(fd_, VIDIOC_G_FMT, &f) < 0) return;
      }
    }
    std::fill(std::begin(bytes_per_line_), std::end(bytes_per_line_), 0u);
    if (mplane_) {
      const auto& m = f.fmt.pix_mp;
      colour_ = v4l2::ycbcr_colour(m.colorspace, m.ycbcr_enc, m.quantization);
      pixfmt_ = m.pixelformat;
      width_ = std::clamp(int(m.width), 1, 4096);
      height_ = std::clamp(int(m.height), 1, 4096);
      planes_ = std::clamp<uint32_t>(m.num_planes, 1, VIDEO_MAX_PLANES);
      for (uint32_t i = 0; i < std::min<uint32_t>(planes_, 3); ++i) bytes_per_line_[i] = m.plane_fmt[i].bytesperline;
    } else {
      const auto& pix = f.fmt.pix;
      colour_ = v4l2::ycbcr_colour(pix.colorspace, pix.ycbcr_enc, pix.quantization, pix.priv == V4L2_PIX_FMT_PRIV_MAGIC);
      pixfmt_ = f.fmt.pix.pixelformat;
      width_ = std::clamp(int(f.fmt.pix.width), 1, 4096);
      height_ = std::clamp(int(f.fmt.pix.height), 1, 4096);
      planes_ = 1;
      bytes_per_line_[0] = f.fmt.pix.bytesperline;
    }
    if (!ycbcr_fourcc(pixfmt_)) colour_ = {};
    unusable_.clear();
    if (!v4l2::pick_pixel_format({pixfmt_})) unusable_ = "it gives " + v4l2::fourcc_name(pixfmt_) + ", which nothing here converts";
    v4l2_streamparm p{};
    p.type = buf_type_;
    if (xioctl(fd_, VIDIOC_G_PARM, &p) == 0 && (p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) && fps > 0) {
      p.parm.capture.timeperframe = {1000, uint32_t(std::lround(std::min(fps, 1000.0) * 1000))};
      if (xioctl(fd_, VIDIOC_S_PARM, &p) < 0) device_log(path_ + ": frame rate refused: " + std::strerror(errno));
    }
    const auto& t = p.parm.capture.timeperframe;
    fps_ = t.numerator && t.denominator ? double(t.denominator) / t.numerator : 30.0;
  }

  // The rate the device is set to (30 where it does not say).
  double current_fps() const {
    v4l2_streamparm p{};
    p.type = buf_type_;
    if (xioctl(fd_, VIDIOC_G_PARM, &p) < 0) return 30.0;
    const auto& t = p.parm.capture.timeperframe;
    return t.numerator && t.denominator ? double(t.denominator) / t.numerator : 30.0;
  }

  OSErr start_stream() {
    if (fd_ < 0) return noDeviceForChannel;
    if (gone_) return noDeviceForChannel;
    if (!unusable_.empty()) return deviceCantMeetRequest;
    // Chosen again for this run's bounds and rate; another program may also have
    // changed the format since.
    negotiate(true);
    if (!unusable_.empty()) return deviceCantMeetRequest;
    v4l2_requestbuffers req{};
    req.count = kBuffers;
    req.type = buf_type_;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count == 0) {
      int e = req.count == 0 && errno == 0 ? ENOMEM : errno;
      device_log(path_ + ": cannot get buffers: " + std::strerror(e) + (e == EBUSY ? " (another program streams from it)" : ""));
      return error_of(e);
    }
    buffers_.assign(req.count, Buffer{});
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_plane planes[VIDEO_MAX_PLANES]{};
      v4l2_buffer b = buffer_query(planes);
      b.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return undo_start(errno, "VIDIOC_QUERYBUF");
      for (uint32_t k = 0; k < (mplane_ ? std::min<uint32_t>(b.length, VIDEO_MAX_PLANES) : 1); ++k) {
        const size_t length = mplane_ ? planes[k].length : b.length;
        const off_t offset = off_t(mplane_ ? planes[k].m.mem_offset : b.m.offset);
        void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
        if (m == MAP_FAILED) return undo_start(errno, "mmap");
        buffers_[i].mem[k] = m;
        buffers_[i].length[k] = length;
      }
      if (xioctl(fd_, VIDIOC_QBUF, &b) < 0) return undo_start(errno, "VIDIOC_QBUF");
    }
    int type = int(buf_type_);
    stream_start_mono_ = monotonic_us();
    last_stamp_ = -1;
    stamps_ok_ = true;
    timer_.reset(fps_);
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) return undo_start(errno, "VIDIOC_STREAMON");
    stream_start_us_ = int64_t(now_us());
    watch_.start(fd_);  // until the first frame's stamp is seen, for that frame's time
    streaming_ = true;
    held_ = -1;
    return noErr;
  }
  OSErr undo_start(int e, const char* step) {
    device_log(path_ + ": " + step + ": " + std::strerror(e));
    if (e == ENODEV) lose(e);
    release_buffers();
    return error_of(e);
  }
  void requeue_held() {
    if (held_ < 0) return;
    v4l2_plane planes[VIDEO_MAX_PLANES]{};
    v4l2_buffer b = buffer_query(planes);
    b.index = uint32_t(held_);
    held_ = -1;
    if (xioctl(fd_, VIDIOC_QBUF, &b) < 0 && (errno == ENODEV || errno == ENXIO)) lose(errno);
  }
  void stop_stream() {
    if (!streaming_) return;
    watch_.stop();
    streaming_ = false;
    held_ = -1;
    int type = int(buf_type_);
    xioctl(fd_, VIDIOC_STREAMOFF, &type);
    release_buffers();
  }
  void release_buffers() {
    for (auto& b : buffers_)
      for (size_t k = 0; k < VIDEO_MAX_PLANES; ++k)
        if (b.mem[k] != MAP_FAILED) munmap(b.mem[k], b.length[k]);
    buffers_.clear();
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = buf_type_;
    req.memory = V4L2_MEMORY_MMAP;
    if (fd_ >= 0) xioctl(fd_, VIDIOC_REQBUFS, &req);
  }

  std::string path_, name_, card_, bus_, why_, unusable_;
  int fd_ = -1, open_errno_ = 0;
  bool capture_ = false, gone_ = false, streaming_ = false;
  std::vector<std::string> inputs_;
  int input_ = 0;
  uint32_t buf_type_ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  bool mplane_ = false;
  uint32_t pixfmt_ = 0, planes_ = 1, bytes_per_line_[3] = {};
  YcbcrColour colour_{};  // of the Y'CbCr frames the format gives
  int width_ = 640, height_ = 480;
  // Until a run asks: the device's current size (640x480 where it says none), at the
  // camera's best rate.
  double fps_ = 30.0, want_fps_ = 0;
  uint32_t want_fourcc_ = 0;  // the pixel format asked for; 0: chosen
  Size want_size_{640, 480};
  std::vector<v4l2::FormatModes> modes_;
  Control ctl_[kLevelCount], gamma_;
  int32_t gamma_set_[3] = {0, 0, 0};
  std::vector<Buffer> buffers_;
  int held_ = -1;
  int users_ = 0;
  int64_t stream_start_mono_ = 0, last_stamp_ = -1;
  bool stamps_ok_ = true;
  v4l2::FrameTimer timer_;
  v4l2::ReadyWatch watch_;  // while the stamps are not plausible
  int64_t stream_start_us_ = 0;  // on the platform clock
  struct ReadyBounds {
    bool seen = false, before_start = false;
    int64_t after = -1, by = 0;
  } ready_;  // of the frame being taken
};

// Every /dev/videoN in number order. A node that is no capture device (a metadata or
// output node) or whose device is gone is left out; one that cannot be opened (busy,
// no permission) is listed as unavailable.
std::vector<std::shared_ptr<VideoSource>> scan(const std::vector<std::shared_ptr<VideoSource>>& known) {
  std::vector<std::pair<int, std::string>> nodes;
  if (DIR* d = opendir("/dev")) {
    while (dirent* e = readdir(d)) {
      int n;
      char tail;
      if (std::sscanf(e->d_name, "video%d%c", &n, &tail) == 1) nodes.emplace_back(n, std::string("/dev/") + e->d_name);
    }
    closedir(d);
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::shared_ptr<VideoSource>> out;
  std::set<std::string> taken;  // names of the cameras kept: they keep them
  std::vector<V4l2Camera*> found;
  for (auto& [n, path] : nodes) {
    std::shared_ptr<VideoSource> keep;
    for (auto& k : known)
      if (auto* cam = dynamic_cast<V4l2Camera*>(k.get()); cam && cam->path() == path && cam->open_ok() && cam->present())
        keep = k;
    if (keep) {
      taken.insert(keep->name());
      out.push_back(keep);
      continue;
    }
    auto cam = std::make_shared<V4l2Camera>(path);
    if ((cam->open_ok() && !cam->capture()) || !cam->present()) continue;
    found.push_back(cam.get());
    out.push_back(cam);
  }
  for (V4l2Camera* cam : found) {
    if (!cam->open_ok()) continue;
    std::string name = cam->driver_name();
    for (int k = 2; taken.count(name); ++k) name = cam->driver_name() + " (" + std::to_string(k) + ")";
    cam->rename(name);
    taken.insert(name);
  }
  return out;
}

[[maybe_unused]] const bool registered = register_video_backend("v4l2", scan);

}  // namespace
}  // namespace capvox::platform::capture
