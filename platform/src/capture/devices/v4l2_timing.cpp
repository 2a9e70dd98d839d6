// The stamp check and the frame timer of v4l2_timing.h.
#include "capture/devices/v4l2_timing.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace capvox::platform::capture::v4l2 {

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

int64_t FrameTimer::time(uint32_t sequence, int64_t stamp, int64_t taken, bool came) {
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
  if (watched_) upper_ = watched_upper(double(taken) - line, came);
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

// Watched, a frame's `taken` is when it came, late only by the watch's waking: the
// least late of the last second's frames seen coming is the line's upper bound. A bound
// that only crept up would hold a line begun early for many seconds. Frames found
// there count only while none was seen coming: one found at a look long before the
// frame taken was made (v4l2loopback hands a new reader its newest frame, and its poll
// may answer at once) would hold the line early for a whole second. Each frame's time
// still keeps to its own `taken`.
double FrameTimer::watched_upper(double offset, bool came) {
  const size_t keep = size_t(std::max(8.0, std::round(1e6 / period_)));
  recent_.push_back({offset, came});
  while (recent_.size() > keep) recent_.pop_front();
  double least = offset, seen = 0;
  bool any = false;
  for (const Bound& b : recent_) {
    least = std::min(least, b.offset);
    if (b.came) seen = any ? std::min(seen, b.offset) : b.offset, any = true;
  }
  return any ? seen : least;
}

}  // namespace capvox::platform::capture::v4l2
