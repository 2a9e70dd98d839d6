// The V4L2 camera's choices that need no device: the format it asks for, and its
// controls scaled to the digitizer's 16-bit levels and back. (The camera itself is
// tested against vivid in the rig: tests/vm.)
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "platform/src/capture/devices/v4l2.h"
#include "platform/src/capture/devices/v4l2_timing.h"

#include <cmath>
#include <vector>

namespace {

namespace v4l2 = capvox::platform::capture::v4l2;
using v4l2::Size;

TEST(V4l2Choice, MjpegFirstThenPacked422ThenWhatConverts) {
  struct Case {
    std::vector<uint32_t> offered;
    uint32_t picked;
  } cases[] = {
      {{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_NV12}, V4L2_PIX_FMT_MJPEG},
      {{V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_JPEG}, V4L2_PIX_FMT_JPEG},
      {{V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_YUYV}, V4L2_PIX_FMT_YUYV},
      {{V4L2_PIX_FMT_SBGGR8, V4L2_PIX_FMT_UYVY}, V4L2_PIX_FMT_UYVY},
      {{V4L2_PIX_FMT_SBGGR8, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420}, V4L2_PIX_FMT_NV12},
      {{V4L2_PIX_FMT_SBGGR8, V4L2_PIX_FMT_H264, V4L2_PIX_FMT_HSV24}, 0},  // nothing here converts those
      {{}, 0},
  };
  for (auto& c : cases) EXPECT_EQ(v4l2::pick_pixel_format(c.offered), c.picked);
}

TEST(V4l2Choice, FrameSizeAsAskedElseNearestElseFittedToSteps) {
  const std::vector<Size> webcam{{320, 180}, {640, 360}, {640, 480}, {1280, 720}, {1920, 1080}};
  EXPECT_EQ(v4l2::pick_frame_size(webcam, {640, 480}), (Size{640, 480}));
  EXPECT_EQ(v4l2::pick_frame_size(webcam, {800, 600}), (Size{640, 480}));
  EXPECT_EQ(v4l2::pick_frame_size({{320, 240}, {1280, 720}}, {1920, 1080}), (Size{1280, 720}));
  EXPECT_EQ(v4l2::pick_frame_size({{100, 100}, {300, 100}}, {200, 100}), (Size{100, 100}));  // a tie: the smaller
  EXPECT_EQ(v4l2::fit_frame_size({16, 16}, {16384, 8640}, {1, 1}, {640, 480}), (Size{640, 480}));
  EXPECT_EQ(v4l2::fit_frame_size({16, 16}, {320, 240}, {16, 8}, {640, 480}), (Size{320, 240}));
  EXPECT_EQ(v4l2::fit_frame_size({48, 32}, {1920, 1080}, {16, 8}, {650, 483}), (Size{640, 480}));
}

// A webcam's modes as a UVC camera lists them: MJPEG and YUYV at the same sizes, YUYV
// slower at the large ones, and a format nothing here converts.
v4l2::SizeModes discrete(int w, int h, std::vector<double> fps) {
  v4l2::SizeModes m;
  m.min = m.max = {w, h};
  m.fps = std::move(fps);
  return m;
}
std::vector<v4l2::FormatModes> Webcam() {
  return {
      {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", false,
       {discrete(320, 240, {30, 15}), discrete(640, 480, {30, 15}), discrete(1280, 720, {10, 5}),
        discrete(1920, 1080, {5})}},
      {V4L2_PIX_FMT_MJPEG, "Motion-JPEG", true,
       {discrete(640, 480, {30, 15}), discrete(1280, 720, {30, 15}), discrete(1920, 1080, {30, 15})}},
      {V4L2_PIX_FMT_H264, "H.264", true, {discrete(160, 120, {60})}},
  };
}

TEST(V4l2Modes, TheSmallestModeCoveringTheBoundsAtTheRateMjpegFirst) {
  using M = v4l2::Mode;
  struct Case {
    Size bounds;
    double fps;
    M mode;
  } cases[] = {
      {{320, 240}, 15, {V4L2_PIX_FMT_YUYV, {320, 240}, 15}},      // the lowest rate at or above
      {{320, 240}, 0, {V4L2_PIX_FMT_YUYV, {320, 240}, 30}},       // rate 0: the fastest
      {{640, 480}, 30, {V4L2_PIX_FMT_MJPEG, {640, 480}, 30}},     // equal sizes: MJPEG
      {{800, 600}, 30, {V4L2_PIX_FMT_MJPEG, {1280, 720}, 30}},    // covered by the next size up
      {{1280, 720}, 30, {V4L2_PIX_FMT_MJPEG, {1280, 720}, 30}},   // YUYV has it only at 10
      {{1920, 1080}, 60, {V4L2_PIX_FMT_MJPEG, {1920, 1080}, 30}}, // nothing that fast: covered, fastest
      {{4000, 3000}, 30, {V4L2_PIX_FMT_MJPEG, {1920, 1080}, 30}}, // nothing covers: the largest
      {{160, 120}, 60, {V4L2_PIX_FMT_YUYV, {320, 240}, 30}},      // not the H.264 it cannot decode
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bounds.width) + "x" + std::to_string(c.bounds.height) + " at " + std::to_string(c.fps));
    EXPECT_EQ(v4l2::choose_mode(Webcam(), c.bounds, c.fps), c.mode);
  }
  // Nothing covers the bounds: the largest, though it is slower than the rate asked and
  // smaller modes are not (vivid's 3840x2160 at 5 fps beside 640x480 at 30).
  const std::vector<v4l2::FormatModes> uhd{
      {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", false,
       {discrete(640, 360, {30}), discrete(640, 480, {30}), discrete(3840, 2160, {5})}}};
  EXPECT_EQ(v4l2::choose_mode(uhd, {3841, 2160}, 30), (M{V4L2_PIX_FMT_YUYV, {3840, 2160}, 5}));
  EXPECT_EQ(v4l2::choose_mode(uhd, {5000, 3000}, 30), (M{V4L2_PIX_FMT_YUYV, {3840, 2160}, 5}));
  EXPECT_EQ(v4l2::choose_mode(uhd, {3840, 2160}, 30), (M{V4L2_PIX_FMT_YUYV, {3840, 2160}, 5}));
  // A capture card's continuous range: the bounds rounded up onto its steps.
  v4l2::SizeModes range;
  range.type = V4L2_FRMSIZE_TYPE_STEPWISE;
  range.min = {48, 32};
  range.max = {1920, 1080};
  range.step = {16, 8};
  range.rate_type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
  range.fps = {1, 60};
  const std::vector<v4l2::FormatModes> card{{V4L2_PIX_FMT_NV12, "Y/UV 4:2:0", false, {range}}};
  EXPECT_EQ(v4l2::choose_mode(card, {650, 483}, 25), (M{V4L2_PIX_FMT_NV12, {656, 488}, 25}));
  EXPECT_EQ(v4l2::choose_mode(card, {3000, 2000}, 0), (M{V4L2_PIX_FMT_NV12, {1920, 1080}, 60}));
  EXPECT_EQ(v4l2::choose_mode({{V4L2_PIX_FMT_H264, "H.264", true, {range}}}, {640, 480}, 30).fourcc, 0u);
  // A format asked for: its own smallest covering mode, though another format is first.
  EXPECT_EQ(v4l2::choose_mode(Webcam(), {640, 480}, 30, V4L2_PIX_FMT_YUYV), (M{V4L2_PIX_FMT_YUYV, {640, 480}, 30}));
  EXPECT_EQ(v4l2::choose_mode(Webcam(), {1280, 720}, 30, V4L2_PIX_FMT_YUYV), (M{V4L2_PIX_FMT_YUYV, {1280, 720}, 10}));
  EXPECT_EQ(v4l2::choose_mode(Webcam(), {640, 480}, 30, V4L2_PIX_FMT_NV12).fourcc, 0u);  // not offered
  EXPECT_EQ(v4l2::choose_mode(Webcam(), {160, 120}, 30, V4L2_PIX_FMT_H264).fourcc, 0u);  // not converted
}

TEST(V4l2Modes, ListedAsTheKernelsToolsListThem) {
  const std::string text = v4l2::modes_text(Webcam());
  EXPECT_EQ(text.rfind("ioctl: VIDIOC_ENUM_FMT\n\tType: Video Capture\n\n\t[0]: ", 0), 0u) << text;
  EXPECT_NE(text.find("\t[0]: 'YUYV' (YUYV 4:2:2)\n\t\tSize: Discrete 320x240\n"
                      "\t\t\tInterval: Discrete 0.033s (30.000 fps)\n\t\t\tInterval: Discrete 0.067s (15.000 fps)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\t[1]: 'MJPG' (Motion-JPEG, compressed)\n"), std::string::npos) << text;
  EXPECT_EQ(v4l2::modes_text(Webcam(), true).rfind("ioctl: VIDIOC_ENUM_FMT\n\tType: Video Capture Multiplanar\n\n", 0), 0u);
}

// What a format's colour fields say of its Y'CbCr frames, DEFAULT as the kernel
// resolves it: the encoding by the colorspace, the range full only for JPEG.
TEST(V4l2Colour, MatrixAndRangeFromTheFormatsFieldsWithTheKernelsDefaults) {
  using capvox::platform::capture::YcbcrColour;
  using M = capvox::platform::capture::YcbcrMatrix;
  const uint32_t def = V4L2_YCBCR_ENC_DEFAULT, qdef = V4L2_QUANTIZATION_DEFAULT, full = V4L2_QUANTIZATION_FULL_RANGE,
                 lim = V4L2_QUANTIZATION_LIM_RANGE;
  struct Case {
    uint32_t colorspace, enc, quantization;
    bool extended;
    YcbcrColour want;
  } cases[] = {
      {V4L2_COLORSPACE_SRGB, def, qdef, true, {M::Bt601, false}},  // webcams
      {V4L2_COLORSPACE_SMPTE170M, def, qdef, true, {M::Bt601, false}},
      {V4L2_COLORSPACE_DEFAULT, def, qdef, true, {M::Bt601, false}},
      {V4L2_COLORSPACE_REC709, def, qdef, true, {M::Bt709, false}},  // HDMI capture cards
      {V4L2_COLORSPACE_REC709, def, full, true, {M::Bt709, true}},
      {V4L2_COLORSPACE_DCI_P3, def, qdef, true, {M::Bt709, false}},
      {V4L2_COLORSPACE_BT2020, def, qdef, true, {M::Bt2020, false}},
      {V4L2_COLORSPACE_BT2020, V4L2_YCBCR_ENC_BT2020, full, true, {M::Bt2020, true}},
      {V4L2_COLORSPACE_JPEG, def, qdef, true, {M::Bt601, true}},
      {V4L2_COLORSPACE_JPEG, def, lim, true, {M::Bt601, false}},
      {V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_709, qdef, true, {M::Bt709, false}},  // the encoding named wins
      {V4L2_COLORSPACE_REC709, V4L2_YCBCR_ENC_601, full, true, {M::Bt601, true}},
      {V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_SYCC, full, true, {M::Bt601, true}},
      {V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_XV709, full, true, {M::Bt709, false}},  // xvYCC: always limited
      {V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_XV601, qdef, true, {M::Bt601, false}},
      // No matrix here for these: BT.601 limited.
      {V4L2_COLORSPACE_SMPTE240M, def, full, true, {M::Bt601, false}},
      {V4L2_COLORSPACE_BT2020, V4L2_YCBCR_ENC_BT2020_CONST_LUM, full, true, {M::Bt601, false}},
      {V4L2_COLORSPACE_REC709, 77, full, true, {M::Bt601, false}},
      // A kernel that leaves the fields out of the single-planar format.
      {V4L2_COLORSPACE_REC709, V4L2_YCBCR_ENC_709, full, false, {M::Bt601, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.colorspace) + " " + std::to_string(c.enc) + " " + std::to_string(c.quantization));
    EXPECT_EQ(v4l2::ycbcr_colour(c.colorspace, c.enc, c.quantization, c.extended), c.want);
  }
  EXPECT_EQ(v4l2::colour_text({}), "");
  EXPECT_EQ(v4l2::colour_text({M::Bt709, true}), "BT.709 full range");
  EXPECT_EQ(v4l2::colour_text({M::Bt2020, false}), "BT.2020 limited range");
  EXPECT_EQ(v4l2::colour_text({M::Bt601, true}), "BT.601 full range");
}

TEST(V4l2Stamps, TrustedOnlyWhenMonotonicOrUnnamedAndMovingForwardUpToNow) {
  const uint32_t mono = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, copy = V4L2_BUF_FLAG_TIMESTAMP_COPY;
  const int64_t start = 5'000'000, now = 9'000'000;
  struct Case {
    uint32_t flags;
    int64_t stamp, previous;
    bool ok;
  } cases[] = {
      {mono, 6'000'000, -1, true},         {mono | V4L2_BUF_FLAG_MAPPED, 6'000'000, 5'900'000, true},
      {mono, now, 8'000'000, true},        {0, 6'000'000, -1, true},  // no clock named, and on this one
      {copy, 6'000'000, -1, false},        {mono, 0, -1, false},
      {mono, 4'999'999, -1, false},        {mono, 6'000'000, 6'000'000, false},  // repeated
      {mono, 5'500'000, 6'000'000, false}, {mono, now + 1, 8'000'000, false},    // ahead of now
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stamp) + " after " + std::to_string(c.previous));
    EXPECT_EQ(v4l2::plausible_stamp(c.flags, c.stamp, start, c.previous, now), c.ok);
  }
}

// A camera without usable stamps, played against the grabber's polls: frame n is
// captured at n periods (the camera's clock `ppm` off its nominal rate), there to be
// taken `delay_us` later; polls come every `poll_us` (plus up to `jitter_us`), each
// taking what the queue of four holds, then finding nothing. `skip` is which frames the
// camera loses; `sequence` false leaves the driver's count at 0; `pause_at`, the frame
// after which the feed stops for `pause_us`, `stall_at` the time the grabber stops
// polling for `stall_us`.
struct Feed {
  double fps = 30, ppm = 0;
  int64_t delay_us = 2000, poll_us = 50000, jitter_us = 0;
  int64_t seconds = 20;
  bool sequence = true;
  bool stamps = false;  // on a clock of the driver's own, 7 s ahead
  int skip_every = 0;  // every Nth frame lost by the camera
  int64_t pause_at = -1, pause_us = 0;
  int64_t stall_at_us = -1, stall_us = 0;
  int late_every = 0;  // every Nth frame there 45 ms late (a camera whose machine stalled)
  // A watch on the device that sees each frame become ready (up to `wake_us` late) while
  // the queue is empty; the frames after `shift_at` come `shift_us` later, their count
  // going on (a feed that stalled).
  bool watched = false;
  int64_t wake_us = 300;
  int64_t shift_at = -1, shift_us = 0;
  // The first frame taken was found at a look this long before it was there (a driver
  // that hands a new reader its newest frame: the one found at the look was replaced).
  int64_t found_early_us = 0;
};
struct Timed {
  int64_t n, captured, time, lost;
};

std::vector<Timed> play(const Feed& f) {
  v4l2::FrameTimer timer(f.fps);
  const double period = 1e6 / f.fps / (1 + f.ppm * 1e-6);
  std::vector<Timed> out;
  uint32_t rng = 12345;
  auto captured = [&](int64_t n) {
    int64_t t = 500000 + int64_t(double(n) * period);
    if (f.pause_at >= 0 && n > f.pause_at) t += f.pause_us;
    if (f.shift_at >= 0 && n > f.shift_at) t += f.shift_us;
    return t;
  };
  auto there = [&](int64_t n) {  // when the frame can be taken
    return captured(n) + f.delay_us + (f.late_every > 0 && n % f.late_every == 0 ? 45000 : 0);
  };
  int64_t next = 0;  // the next frame the camera makes
  std::vector<int64_t> queue;
  uint32_t seq = 0;
  timer.watched(f.watched);
  int64_t last_at = -1;
  for (int64_t now = 510000; now < f.seconds * 1000000; now += f.poll_us) {
    int64_t at = now;
    if (f.jitter_us > 0) at += int64_t((rng = rng * 1103515245 + 12345) >> 8) % f.jitter_us;
    if (f.stall_at_us >= 0 && at >= f.stall_at_us && at < f.stall_at_us + f.stall_us) continue;
    // What the camera made by then: a full queue loses the newest frames.
    for (; there(next) <= at; ++next)
      if (!(f.skip_every > 0 && next % f.skip_every == f.skip_every - 1) && queue.size() < 4) queue.push_back(next);
    for (size_t i = 0; i < queue.size(); ++i) {
      const int64_t n = queue[i];
      int64_t taken = at;
      // The first came into an empty queue, after the last poll took what it held: the
      // watch saw it come. The others were there when it looked again.
      const bool came = f.watched && i == 0 && last_at >= 0;
      if (came) {
        timer.missed(last_at);
        taken = there(n) + int64_t((rng = rng * 1103515245 + 12345) >> 8) % std::max<int64_t>(1, f.wake_us);
      }
      if (out.empty() && f.found_early_us > 0) taken = there(n) - f.found_early_us;
      const int64_t t = timer.time(f.sequence ? uint32_t(n) : seq, f.stamps ? captured(n) + 7000000 : 0, taken, came);
      out.push_back({n, captured(n), t, timer.lost_before()});
    }
    queue.clear();
    timer.missed(at);
    last_at = at;
  }
  return out;
}

// How far the frames' times lie from their capture times after the first two seconds:
// the mean, the spread (sigma) and the worst distance from the mean.
struct Spread {
  double mean = 0, sigma = 0, worst = 0;
};
Spread spread(const std::vector<Timed>& v, int64_t from_us = 2500000) {
  std::vector<double> e;
  for (const Timed& t : v)
    if (t.captured >= from_us) e.push_back(double(t.time - t.captured));
  Spread s;
  for (double x : e) s.mean += x / double(e.size());
  for (double x : e) {
    s.sigma += (x - s.mean) * (x - s.mean) / double(e.size());
    s.worst = std::max(s.worst, std::abs(x - s.mean));
  }
  s.sigma = std::sqrt(s.sigma);
  return s;
}

// Whatever the polls' rhythm, the times given hold to a fraction of the period. Where
// the camera keeps the nominal rate (a feed on this clock) they hold to a fraction of a
// millisecond. A camera's clock off its nominal rate moves its frames against polls
// locked to ours slowly, and only a third of a period is known of where a frame fell
// between two polls: times then wander within that, slowly.
TEST(V4l2FrameTimer, StampLessFramesGetSteadyTimesNearTheirCaptureTimes) {
  Feed locked, jittery, fast, slow, pal, uncounted, stamped_fast, stamped_slow, slow_polls;
  jittery.jitter_us = 7000;
  fast.ppm = 300;
  slow.ppm = -300;
  fast.jitter_us = slow.jitter_us = 2000;
  pal.fps = 25;
  uncounted.sequence = false;
  stamped_fast = stamped_slow = jittery;
  stamped_fast.ppm = 900;
  stamped_slow.ppm = -900;
  stamped_fast.stamps = stamped_slow.stamps = true;
  slow_polls.poll_us = 100000;
  slow_polls.jitter_us = 7000;
  Feed late = jittery;
  late.late_every = 37;
  const struct {
    const char* name;
    Feed feed;
    double sigma;
  } cases[] = {{"polls locked to the frames, 3 in 2", locked, 500},
               {"polls 0-7 ms late", jittery, 500},
               {"25 fps", pal, 500},
               {"no sequence count", uncounted, 500},
               {"polls every 100 ms", slow_polls, 500},
               {"now and then a frame 45 ms late", late, 500},
               {"camera 300 ppm fast", fast, 2000},
               {"camera 300 ppm slow", slow, 2000},
               {"camera 900 ppm fast, stamps on its own clock", stamped_fast, 2000},
               {"camera 900 ppm slow, stamps on its own clock", stamped_slow, 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = play(c.feed);
    ASSERT_GT(v.size(), size_t(15 * c.feed.fps));
    const Spread s = spread(v);
    EXPECT_LT(s.sigma, c.sigma);
    EXPECT_LT(s.worst, 1e6 / c.feed.fps / 4);
    // Between the capture and the latest the frame could have been there: never timed
    // ahead of its capture by much, nor as late as the polls.
    EXPECT_GT(s.mean, -6000);
    EXPECT_LT(s.mean, c.feed.poll_us / 4.0);
    for (size_t i = 1; i < v.size(); ++i) {
      ASSERT_GE(v[i].time, v[i - 1].time);
      EXPECT_EQ(v[i].lost, 0);
    }
  }
}

// Lost frames leave a gap of their period and are counted; a feed that stops and comes
// back is timed again from its return; frames the grabber took late, after a stall of
// its own, keep their capture times.
TEST(V4l2FrameTimer, LostFramesLeaveTheirGapAndAStoppedCameraIsTimedAgainWhenBack) {
  Feed lossy;
  lossy.skip_every = 7;
  auto v = play(lossy);
  int64_t lost = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    lost += v[i].lost;
    EXPECT_EQ(v[i].lost, v[i].n - v[i - 1].n - 1);
  }
  EXPECT_NEAR(double(lost), double(v.back().n + 1) / 7, 2);
  EXPECT_LT(spread(v).sigma, 1000);

  Feed paused;
  paused.pause_at = 200;  // 6.7 s in: 6 s without frames
  paused.pause_us = 6000000;
  v = play(paused);
  const Spread after = spread(v, 500000 + 6000000 + 7000000 + 2000000);
  EXPECT_LT(after.sigma, 1000);
  EXPECT_LT(std::abs(after.mean), 20000);
  for (const Timed& t : v) {
    if (t.n <= 200) continue;
    EXPECT_GT(t.time, t.captured - 40000) << t.n;  // none left in the hole
  }

  Feed stalled;
  stalled.stall_at_us = 8000000;
  stalled.stall_us = 400000;
  v = play(stalled);
  const Spread s = spread(v);
  EXPECT_LT(s.worst, 3000);
}

// A watch that sees frames become ready places them by those times, within the watch's
// waking of when they were there, whatever the polls' rhythm; a feed that stalls and
// goes on with its count (its frames two periods later) is followed within a few
// frames, where the idle's polls alone hold it to the old line for seconds. A first
// frame found at a look long before it was made (as v4l2loopback gives a new reader)
// is early alone: the frames after it keep to when they came from the first second on.
TEST(V4l2FrameTimer, AWatchedCameraIsTimedByWhenItsFramesCame) {
  Feed locked, jittery, pal, shifted, replaced;
  locked.watched = jittery.watched = pal.watched = shifted.watched = replaced.watched = true;
  jittery.jitter_us = 7000;
  pal.fps = 25;
  shifted.shift_at = 300;
  shifted.shift_us = 66667;
  replaced.found_early_us = 15000;
  for (const Feed& f : {locked, jittery, pal, shifted, replaced}) {
    SCOPED_TRACE(std::to_string(int(f.fps)) + " fps, polls up to " + std::to_string(f.jitter_us) + " us late" +
                 (f.shift_at >= 0 ? ", shifted" : "") + (f.found_early_us > 0 ? ", first frame found early" : ""));
    const auto v = play(f);
    ASSERT_GT(v.size(), size_t(15 * f.fps));
    for (const Timed& t : v) {
      // Frames there delay_us after their capture, seen up to wake_us later; the ten
      // after the shift may still be on the old line.
      if (f.found_early_us > 0 ? &t == &v.front() : t.captured < 1000000) continue;
      if (f.shift_at >= 0 && t.n > f.shift_at && t.n <= f.shift_at + 10) continue;
      EXPECT_GE(t.time - t.captured, f.delay_us - 1000) << t.n;
      EXPECT_LE(t.time - t.captured, f.delay_us + f.wake_us + 1000) << t.n;
    }
  }
}

TEST(V4l2Controls, LevelsScaleBothWaysOntoTheControlsSteps) {
  struct Range {
    int64_t min, max, step;
  } ranges[] = {{0, 255, 1}, {-128, 128, 1}, {0, 100, 5}, {-64, 64, 1}, {1, 500, 1}, {0, 1, 1}};
  for (auto r : ranges) {
    SCOPED_TRACE(std::to_string(r.min) + ".." + std::to_string(r.max) + " by " + std::to_string(r.step));
    EXPECT_EQ(v4l2::level_of(r.min, r.min, r.max), 0);
    EXPECT_EQ(v4l2::level_of(r.max, r.min, r.max), 65535);
    EXPECT_EQ(v4l2::value_of(0, r.min, r.max, r.step), r.min);
    EXPECT_EQ(v4l2::value_of(65535, r.min, r.max, r.step), r.max);
    // Every value on a step survives the trip to a level and back; levels move monotonically.
    int last = -1;
    for (int64_t v = r.min; v <= r.max; v += r.step) {
      uint16_t level = v4l2::level_of(v, r.min, r.max);
      EXPECT_EQ(v4l2::value_of(level, r.min, r.max, r.step), v);
      EXPECT_GT(int(level), last);
      last = level;
    }
    // Any level lands on a step inside the range.
    for (int level = 0; level <= 65535; level += 4097) {
      int64_t v = v4l2::value_of(uint16_t(level), r.min, r.max, r.step);
      EXPECT_GE(v, r.min);
      EXPECT_LE(v, r.max);
      EXPECT_EQ((v - r.min) % r.step, 0);
    }
  }
  // Out of range values read as the ends; an empty range as 0.
  EXPECT_EQ(v4l2::level_of(300, 0, 255), 65535);
  EXPECT_EQ(v4l2::level_of(-5, 0, 255), 0);
  EXPECT_EQ(v4l2::level_of(7, 7, 7), 0);
  EXPECT_EQ(v4l2::value_of(1000, 7, 7, 1), 7);
}

}  // namespace
