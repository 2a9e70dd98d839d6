// Frame times of a V4L2 stream: whether the driver's buffer stamps can be trusted as
// capture times, and the timer that places the frames of a camera whose stamps cannot.
// Pure: the device passes in the buffer's fields and the clocks read, so both are
// tested without one.
#pragma once

#include "../../private.h"

#include <algorithm>
#include <cstdint>
#include <deque>

namespace capvox::platform::capture::v4l2 {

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
  // of it, never before the previous frame's. Watched, `came` says the watch saw the
  // frame come; a frame it found already there (or one placed at the stream's start)
  // bounds only itself while the last second has frames seen coming: a driver that
  // hands a reader its newest frame (v4l2loopback) may have replaced the one found.
  int64_t time(uint32_t sequence, int64_t stamp_us, int64_t taken_us, bool came = true);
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
  struct Bound {
    double offset;  // from the line
    bool came;
  };
  std::deque<Bound> recent_;  // watched: the last second's frames' upper bounds
  double watched_upper(double offset, bool came);
  int64_t missed_ = -1;
  int64_t lost_before_ = 0;
};

}  // namespace capvox::platform::capture::v4l2
