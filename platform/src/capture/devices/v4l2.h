// The V4L2 camera's choices that need no device: the pixel format and frame size it
// asks for, the colour its format's fields name, and the scaling of its controls to
// the digitizer's 16-bit levels.
#pragma once

#include "../../private.h"

#include "device.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace capvox::platform::capture::v4l2 {

// Preferred first: MJPEG (passed on as it came), then YUYV and UYVY (packed 4:2:2 the
// codecs take as they are), then what libyuv converts. 0 when nothing offered will do.
CAPVOX_WHITEBOX uint32_t pick_pixel_format(const std::vector<uint32_t>& offered);

struct Size {
  int width, height;
  bool operator==(const Size&) const = default;
};
// Of the sizes offered, `want` itself, else the nearest by area (the smaller on a tie).
CAPVOX_WHITEBOX Size pick_frame_size(const std::vector<Size>& offered, Size want);
// For a stepwise range: `want` clamped into it and onto its steps.
CAPVOX_WHITEBOX Size fit_frame_size(Size min, Size max, Size step, Size want);

// What a camera offers, as VIDIOC_ENUM_FMT, _FRAMESIZES and _FRAMEINTERVALS list it.
struct SizeModes {
  uint32_t type = 1;     // V4L2_FRMSIZE_TYPE_*: discrete (min is the size), continuous, stepwise
  Size min{}, max{}, step{1, 1};
  uint32_t rate_type = 1;    // V4L2_FRMIVAL_TYPE_* of the rates
  std::vector<double> fps;   // discrete: each rate; otherwise the lowest and the highest
};
struct FormatModes {
  uint32_t fourcc = 0;
  std::string description;
  bool compressed = false;
  std::vector<SizeModes> sizes;
};
struct Mode {
  uint32_t fourcc = 0;
  Size size{};
  double fps = 0;
  bool operator==(const Mode&) const = default;
};
// The mode a run asks for: the smallest that covers `bounds` at `fps` (0: any rate),
// MJPEG first where sizes are equal; else the smallest that covers them, else the
// largest, whatever its rate. Its rate is the lowest at or above `fps` (the highest for 0, or when none
// reaches it). `only`, when not 0, is the one format taken. fourcc 0 when nothing
// offered can be converted.
CAPVOX_WHITEBOX Mode choose_mode(const std::vector<FormatModes>& formats, Size bounds, double fps, uint32_t only = 0);
// A format's code as the kernel's tools show it: "-BE" after the big-endian form (the
// code's top bit set).
CAPVOX_WHITEBOX std::string fourcc_name(uint32_t fourcc);
// The modes as the kernel's own tools list them (of a multi-planar device's buffers).
CAPVOX_WHITEBOX std::string modes_text(const std::vector<FormatModes>& formats, bool multiplanar = false);

// The matrix and range of Y'CbCr frames whose format has these colour fields
// (colorspace, ycbcr_enc, quantization), DEFAULT resolved by the kernel's documented
// rules. An encoding with no matrix here (constant-luminance BT.2020, SMPTE 240M, a
// value unknown) is taken as BT.601 limited, as are frames of a kernel too old to
// fill the fields (`extended` false: ycbcr_enc and quantization are then not valid).
CAPVOX_WHITEBOX YcbcrColour ycbcr_colour(uint32_t colorspace, uint32_t ycbcr_enc, uint32_t quantization, bool extended = true);
// "BT.709 full range" and the like; empty for BT.601 limited, the common case.
CAPVOX_WHITEBOX std::string colour_text(YcbcrColour c);

// Whether a buffer's time stamp (microseconds) can be trusted as its capture time: the
// flags say CLOCK_MONOTONIC, or name no clock (v4l2loopback's), and it lies after the
// stream started and the previous stamp (-1: none yet) and not ahead of `now`, all on
// that clock. Drivers that leave stamps empty, repeat them, copy what a writer gave or
// stamp on a clock of their own fail one of these.
CAPVOX_WHITEBOX bool plausible_stamp(uint32_t flags, int64_t stamp, int64_t started, int64_t previous, int64_t now);

// Times the frames of a camera whose stamps cannot be trusted. A camera's frames come a
// steady period apart even when its driver does not say when: frame n is taken to have
// been captured at origin + n * period, the line fitted between two bounds as frames
// are taken. A frame cannot have been captured after it was taken (`taken_us`), nor
// before the last time a poll found it not there yet (`missed`), so the line runs
// midway between the lowest of the first and the highest of the second, both let go of
// slowly so that it follows a camera's clock a little off its nominal rate. Stamps on
// a clock of the driver's own place frames finer than whole periods. Frames
// taken together in one poll so get times a period apart. The driver's sequence number
// counts frames the camera lost: they leave a gap of their period and move no later
// frame. A camera that stopped and came back (the bounds cross) starts a new line.
class CAPVOX_WHITEBOX FrameTimer {
 public:
  explicit FrameTimer(double fps = 30) { reset(fps); }
  void reset(double fps);
  // A poll at `at_us` found no frame (the latest of those before a frame counts).
  void missed(int64_t at_us) { missed_ = std::max(missed_, at_us); }
  // Whether the frames' `taken_us` is when each became ready, as a watch on the device
  // saw it happen, late only by the watch's waking: the line then runs on the least
  // late of them, not midway to the lower bound, which is only as tight as the last
  // frame was taken.
  void watched(bool on) { watched_ = on; }
  // The time of a frame with driver sequence number `sequence` and stamp `stamp_us` (on
  // whatever clock the driver keeps; 0 or less: none) taken at `taken_us`: never ahead
  // of it, never before the previous frame's.
  int64_t time(uint32_t sequence, int64_t stamp_us, int64_t taken_us);
  // Frames the sequence skipped before the last one timed.
  int64_t lost_before() const { return lost_before_; }
  double period_us() const { return period_; }

 private:
  double period_ = 0;  // the mode's, in microseconds
  bool have_ = false;
  uint32_t last_seq_ = 0;
  int64_t n_ = 0, last_stamp_ = -1, last_time_ = 0;
  double x_ = 0;                  // the frame's place, in periods from the first
  double x0_ = 0;                 // where the line starts
  double origin_ = 0;             // its time on the line
  double upper_ = 0, lower_ = 0;  // the bounds, as offsets from the line
  bool has_lower_ = false;
  int crossed_ = 0;  // frames in a row whose bounds crossed
  bool stamped_ = false;  // the last frame was placed by its stamp
  bool watched_ = false;
  std::deque<double> recent_;  // watched: the last second's frames' upper bounds, from the line
  double watched_upper(double offset);
  int64_t missed_ = -1;
  int64_t lost_before_ = 0;
};

// Notes when a camera's frames become ready to take, from a thread of its own blocked
// on the device: far tighter bounds of a frame's time than the idle's polls give, for
// the frame timer of a camera whose stamps cannot be trusted. It only polls the
// descriptor, taking no frame and touching nothing else of the camera's; after a
// frame was ready it waits until the grabber has taken one.
class ReadyWatch {
 public:
  ~ReadyWatch() { stop(); }
  void start(int fd);
  void stop();  // before the descriptor stops streaming or is closed; at once
  bool running() const { return thread_.joinable(); }
  // A frame was taken (the oldest the driver held): when it became ready, if that was
  // seen. `after_us` is -1 when it was there before the watch looked; `before_start`,
  // when it was there at the watch's first look, taken as the stream began.
  bool took(int64_t* after_us, int64_t* by_us, bool* before_start);

 private:
  void run(int fd);
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable taken_;
  int wake_ = -1;  // an eventfd that ends the thread's wait
  bool stop_ = false, noted_ = false;
  int64_t after_ = -1, by_ = 0;
  bool before_start_ = false;
  int64_t started_ = 0;
  uint64_t generation_ = 0;  // frames taken
};

// A control's value in [min, max] as a level 0..65535 and back; the way back lands on
// the control's steps, so a level read from the device gives its value again.
CAPVOX_WHITEBOX uint16_t level_of(int64_t value, int64_t min, int64_t max);
CAPVOX_WHITEBOX int64_t value_of(uint16_t level, int64_t min, int64_t max, int64_t step);

}  // namespace capvox::platform::capture::v4l2
