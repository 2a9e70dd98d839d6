// When a channel's items are due: video frames at the channel's rate (at most the
// device's), sound blocks at the sound rate, and the run's clock less its pauses.
#include "capture/pipeline.h"

namespace capvox::platform::capture {

int64_t effective_rate(const Channel& c) {
  int64_t device = std::max<int64_t>(1, std::llround(c.camera->format().fps * 65536.0));
  if (c.frame_rate <= 0) return device;
  return std::min<int64_t>(c.frame_rate, device);
}

uint64_t frame_due_us(const Channel& c, int64_t k) {
  return c.run.base_us + uint64_t(mul_div(k - c.run.base_frames, 1000000LL * 65536LL, effective_rate(c)));
}

int64_t frame_time(const Channel& c, int64_t k) {
  return c.run.base_time + mul_div(k - c.run.base_frames, kVideoTimeScale * 65536LL, effective_rate(c));
}

int64_t frame_movie_time(const Channel& c, int64_t k) {
  return mul_div(int64_t(c.run.base_us), kMovieVideoTimeScale, 1000000) +
         mul_div(k - 1 - c.run.base_frames, kMovieVideoTimeScale * 65536LL, effective_rate(c));
}

uint64_t next_due_us(const Channel& c) {
  int64_t k = c.run.delivered + 1;
  if (c.is_video()) return frame_due_us(c, k);
  return uint64_t(mul_div(k * sound_block_frames(c), 1000000LL, sound_hz(c)));
}

// Frames of a clocked camera complete by `elapsed` beyond what its queue holds are
// gone, as on a device whose buffers all filled while nobody took them: after a stall
// the newest few come, with their own times, and the rest are counted as dropped.
void drop_backlog(Channel& c, uint64_t elapsed) {
  if (elapsed < c.run.base_us) return;
  int64_t due = c.run.base_frames + mul_div(int64_t(elapsed - c.run.base_us), effective_rate(c), 1000000LL * 65536LL);
  if (c.max_frames >= 0) due = std::min<int64_t>(due, c.max_frames);
  int64_t excess = due - c.run.delivered - c.camera->queue_depth();
  if (excess <= 0) return;
  c.run.delivered += excess;
  c.run.dropped += excess;
  counters().frames_dropped += excess;
}

void note_frame_arrival(Channel& c, int64_t at_us) {
  if (c.run.last_arrival_us >= 0) close_hole(c, at_us);
  c.run.last_arrival_us = std::max(c.run.last_arrival_us, at_us);
}

void close_hole(Channel& c, int64_t at_us) {
  const int64_t gap = at_us - std::max<int64_t>(c.run.last_arrival_us, int64_t(c.run.holes_from_us));
  if (gap < kHoleUs) return;
  c.run.holes_us += gap;
  c.run.longest_hole_us = std::max(c.run.longest_hole_us, gap);
}

int64_t movie_frame_duration(const Channel& c) {
  return std::max<int64_t>(1, mul_div(kMovieVideoTimeScale, 65536, effective_rate(c)));
}

void set_frame_rate(Channel& c, Fixed rate) {
  if (grabber_running(c) && c.run.delivered > 0) {
    c.run.base_us = frame_due_us(c, c.run.delivered);
    c.run.base_time = frame_time(c, c.run.delivered);
    c.run.base_frames = c.run.delivered;
  }
  c.frame_rate = rate;
}

Fixed device_rate(const VideoSource& camera) {
  const double fps = camera.format().fps;
  return camera.own_rate() && fps > 0 ? Fixed(std::lround(std::min(fps, 30000.0) * 65536)) : Fixed(15 << 16);
}

uint64_t Grabber::run_elapsed_us(uint64_t now) const {
  uint64_t end = paused ? paused_since_us : now;
  uint64_t e = end > run_start_us ? end - run_start_us : 0;
  return e > paused_total_us ? e - paused_total_us : 0;
}

TimeScale Channel::time_scale() const { return is_video() ? kVideoTimeScale : sound_hz(*this); }

}  // namespace capvox::platform::capture
