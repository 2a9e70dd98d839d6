// How a running grabber hands its channels' items on, step by step: the schedule that
// says when an item is due, a frame's crop and scale, frames passed through as they
// came, drawing into the grabber's GWorld, JPEG quality against a requested data rate,
// and the start and end of a run. Only the grabber's own sources include this.
#pragma once

#include "../private.h"

#include "capture/internal.h"

#include <algorithm>
#include <cmath>

namespace capvox::platform::capture {

constexpr TimeScale kVideoTimeScale = 600;

// a * b / d without overflow for the counts of a long run (a, b, d > 0).
inline int64_t mul_div(int64_t a, int64_t b, int64_t d) { return static_cast<int64_t>(__int128(a) * b / d); }

inline int16_t width_of(const Rect& r) { return static_cast<int16_t>(r.right - r.left); }
inline int16_t height_of(const Rect& r) { return static_cast<int16_t>(r.bottom - r.top); }

// Schedule (schedule.cpp).
// Effective rate in 16.16 frames per second: the channel's, at most the device's.
int64_t effective_rate(const Channel& c);
// Microseconds into the run at which video frame k is complete, and its time value.
uint64_t frame_due_us(const Channel& c, int64_t k);
int64_t frame_time(const Channel& c, int64_t k);
// Where frame k begins in the movie, in kMovieVideoTimeScale: the end of frame k - 1.
int64_t frame_movie_time(const Channel& c, int64_t k);
// Microseconds into the run at which the channel's next item is complete.
uint64_t next_due_us(const Channel& c);
// Counts as dropped the frames of a clocked camera lost to a stall (see there).
void drop_backlog(Channel& c, uint64_t elapsed);
// A camera's frame came at `at_us` (platform clock): a stretch of kHoleUs or more since
// the one before (or since the run began) is counted as a hole.
void note_frame_arrival(Channel& c, int64_t at_us);
// A stretch without frames up to `at_us` counted, when it is one (the end of a run).
void close_hole(Channel& c, int64_t at_us);

// How a picture of vw x vh fills bounds of bw x bh under a channel's fit
// (kCapvoxFit...): the part of it taken, and where that lands in the bounds; what the
// bounds leave around it is black (crop_scale.cpp).
struct FitPlacement {
  Rect from, to;
};
CAPVOX_WHITEBOX FitPlacement fit_picture(int32_t fit, int vw, int vh, int bw, int bh);
// Whether a picture of vw x vh fills the channel's bounds whole under its fit, so that
// scaling it to them by width and height apart is right.
bool fills_bounds(const Channel& c, int vw, int vh);
// A picture of vw x vh (bytes A, R, G, B) fitted into bw x bh at `dst`, black around
// it where it does not fill them.
CAPVOX_WHITEBOX void fit_argb(const uint8_t* src, int srcRowBytes, int vw, int vh, int32_t fit, uint8_t* dst,
                              int dstRowBytes, int bw, int bh);
// The frame fitted to the channel's bounds, in c.scaled (or the frame itself when no
// scaling), bytes A, R, G, B.
OSErr frame_pixels(Channel& c, const RawFrame& f, const uint8_t** pixels, int* rowBytes);

// Frames already in the channel's compressor (pass_through.cpp): whether one goes on
// as it came, and its bytes as the data procedure gets them.
// `anySize`: the frames may go on at the device's size rather than the channel's.
bool passes_through(const Channel& c, const RawFrame& f, bool anySize);
OSErr pass_through(Channel& c, const RawFrame& f, const uint8_t** data, size_t* size);

// Copies the channel's frame into the grabber's GWorld at the channel's bounds
// (draw_gworld.cpp).
void draw_frame(const Grabber& g, const Channel& c, const uint8_t* pixels, int rowBytes);

// JPEG quality after a frame, against the requested data rate (quality.cpp).
void adapt_quality(Channel& c);

// Whether a channel takes part in the current run (run_control.cpp; the run's start
// and stop are in internal.h).
bool channel_active(const Grabber& g, const Channel& c);
// Into the movie, what is due when a recording ends (idle.cpp).
void deliver_remaining(Grabber& g);

}  // namespace capvox::platform::capture
