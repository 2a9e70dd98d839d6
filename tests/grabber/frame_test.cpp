// The frame path: NewFrame once per decoded frame, the frame rates, DisableDecode,
// the cached CurrentFrame and the frame buffer.
#include "host_fixture.h"

#include <cmath>
#include <limits>
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace grabber_test {
namespace {

using Frames = HostTest;

struct Rates {
  double fps, average;
};

// Records the rates at every NewFrame. The handler holds no reference to the grabber.
std::vector<Rates>& Record(Runtime& rt, const Object& g, std::function<void(size_t)> also = {}) {
  static std::vector<Rates> seen;
  seen.clear();
  rt.on_event(g, "NewFrame", [&rt, &g, also] {
    seen.push_back({std::get<double>(rt.get(g, "FPS")), std::get<double>(rt.get(g, "AverageFPS"))});
    if (also) also(seen.size());
  });
  return seen;
}

TEST_F(Frames, NewFrameFiresOncePerDecodedVideoFrameOnly) {
  Load();
  Object g = VideoGrabber(0);  // no frame buffer yet
  Call(g, "InitSound");        // its blocks reach the data procedure too
  int fired = 0;
  rt->on_event(g, "NewFrame", [&] { ++fired; });
  Call(g, "StartPreview");
  ASSERT_EQ(LastError(g), 0);
  rt->run_for(1s);
  const auto before = pt::capture_counters();
  EXPECT_GE(before.frames_delivered, 14);
  EXPECT_GT(before.sound_blocks_delivered, 0);
  EXPECT_EQ(fired, 0);  // counted and timed, not decoded, without a frame buffer
  EXPECT_EQ(pt::count_calls("DecompressSequenceBegin"), 0);

  ASSERT_TRUE(std::get<bool>(Call(g, "InitFrameBuffer", {160, 120})));
  rt->run_for(2s);
  const auto after = pt::capture_counters();
  EXPECT_EQ(fired, after.frames_delivered - before.frames_delivered);
  EXPECT_EQ(after.data_proc_errors, 0);
  EXPECT_EQ(pt::count_calls("DecompressSequenceBegin"), 1);  // one sequence lasts
  Call(g, "Close");
}

TEST_F(Frames, RatesFollowTheFrameTimes) {
  // 7 frames a second at time scale 600: frame k comes at 600 k / 7, truncated.
  pt::VideoDeviceSpec camera{"Slow camera", 0, {"Only"}, 0, 160, 120, 7.0};
  pt::set_video_devices({camera});
  Load();
  Object g = VideoGrabber(160, 120);
  // The third frame fails to decode: it still counts and still moves the time on.
  auto& seen = Record(*rt, g, [](size_t n) {
    if (n == 2) pt::fail_next("DecompressSequenceFrameS", codecBadDataErr);
  });
  Call(g, "StartPreview");
  rt->run_until([&] { return seen.size() >= 4; }, 2s);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(pt::capture_counters().data_proc_errors, 1);
  const struct {
    double fps, average;
  } expected[] = {
      {600.0 / 85, 1 * 600.0 / 85},
      {600.0 / (171 - 85), 2 * 600.0 / 171},
      // frame 3 at 257 failed: no event
      {600.0 / (342 - 257), 4 * 600.0 / 342},
      {600.0 / (428 - 342), 5 * 600.0 / 428},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(seen[i].fps, expected[i].fps);
    EXPECT_DOUBLE_EQ(seen[i].average, expected[i].average);
  }

  // A new start begins the times again: the rates start over from that frame.
  Call(g, "Stop");
  seen.clear();
  Call(g, "StartPreview");
  rt->run_until([&] { return !seen.empty(); }, 2s);
  ASSERT_FALSE(seen.empty());
  EXPECT_DOUBLE_EQ(seen[0].fps, 600.0 / 85);
  EXPECT_DOUBLE_EQ(seen[0].average, 600.0 / 85);

  // Host code may overwrite both; the next frame computes them again.
  rt->set(g, "FPS", 1.5);
  rt->set(g, "AverageFPS", -2.0);
  EXPECT_EQ(Double(g, "FPS"), 1.5);
  EXPECT_EQ(Double(g, "AverageFPS"), -2.0);
  Call(g, "Close");
}

TEST_F(Frames, AFailedFirstFrameIsRetriedAtTheNext) {
  Load();
  for (const char* routine :
       {"SGGetChannelTimeScale", "SGGetChannelSampleDescription", "DecompressSequenceBegin", "NewHandle"}) {
    SCOPED_TRACE(routine);
    const bool begin = routine == std::string("DecompressSequenceBegin");
    Object g = VideoGrabber(160, 120);
    auto& seen = Record(*rt, g);
    const auto before = pt::capture_counters();
    const int begun = pt::count_calls("DecompressSequenceBegin");
    pt::fail_next(routine, routine == std::string("NewHandle") ? 0 : paramErr);
    Call(g, "StartPreview");
    rt->run_until([&] { return seen.size() >= 2; }, 2s);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(pt::capture_counters().frames_delivered - before.frames_delivered, 3);
    EXPECT_EQ(pt::capture_counters().data_proc_errors - before.data_proc_errors, 1);
    EXPECT_EQ(LastError(g), 0);  // the data procedure never reports there
    // The failed frame at 20 (the camera's 30 a second) counted and moved the time:
    // 600 / (40 - 20), 2 x 600 / 40.
    EXPECT_DOUBLE_EQ(seen[0].fps, 30.0);
    EXPECT_DOUBLE_EQ(seen[0].average, 30.0);
    EXPECT_EQ(pt::count_calls("DecompressSequenceBegin") - begun, begin ? 2 : 1);
    Call(g, "Close");
    EXPECT_EQ(pt::live("handle"), 0);  // the description handle went on every path
  }
}

TEST_F(Frames, TwoFramesAtTheSameTimeGiveAnInfiniteRate) {
  // 1200 frames a second at time scale 600: times 0, 1, 1, 2, 2, ...
  // Its queue holds the 60 frames of a timer period, so none is dropped.
  pt::VideoDeviceSpec camera{"Fast camera", 0, {"Only"}, 0, 32, 24, 1200.0, 64};
  pt::set_video_devices({camera});
  Load();
  Object g = VideoGrabber(32, 24);
  ASSERT_EQ(SGSetFrameRate(SGChannel(Int(g, "VideoChannelHandle")), 0), noErr);  // as fast as the device
  auto& seen = Record(*rt, g);
  Call(g, "StartPreview");
  rt->run_until([&] { return seen.size() >= 3; }, 1s);
  ASSERT_GE(seen.size(), 3u);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(seen[0].fps, inf);  // first frame at time 0
  EXPECT_EQ(seen[0].average, inf);
  EXPECT_DOUBLE_EQ(seen[1].fps, 600.0);
  EXPECT_DOUBLE_EQ(seen[1].average, 1200.0);
  EXPECT_EQ(seen[2].fps, inf);  // same time as the frame before
  EXPECT_DOUBLE_EQ(seen[2].average, 1800.0);
  Call(g, "Close");
}

TEST_F(Frames, DisableDecodeStopsEverythingAndEndsTheSequence) {
  Load();
  Object g = VideoGrabber(160, 120);
  int fired = 0;
  rt->on_event(g, "NewFrame", [&] { ++fired; });
  Call(g, "StartPreview");
  rt->run_for(300ms);
  ASSERT_GT(fired, 0);
  Object frame = Picture(g);
  const double fps = Double(g, "FPS");

  rt->set(g, "LastError", 555);
  rt->set(g, "DisableDecode", true);
  EXPECT_TRUE(Bool(g, "DisableDecode"));
  EXPECT_EQ(LastError(g), 555);  // plug-in state only
  EXPECT_EQ(pt::count_calls("CDSequenceEnd"), 1);
  const int at = fired;
  rt->run_for(500ms);
  EXPECT_EQ(fired, at);
  EXPECT_EQ(Picture(g).get(), frame.get());  // still the same picture
  EXPECT_EQ(Double(g, "FPS"), fps);

  rt->set(g, "DisableDecode", false);
  rt->run_for(300ms);
  EXPECT_GT(fired, at);
  EXPECT_EQ(pt::count_calls("DecompressSequenceBegin"), 2);
  Call(g, "Close");
}

TEST_F(Frames, CurrentFrameIsBuiltOnDemandOncePerFrame) {
  Load();
  Object g = VideoGrabber(160, 120);
  EXPECT_EQ(ht::live(*rt, "Picture"), 1);  // the black picture of the new buffer
  Call(g, "StartPreview");
  rt->run_for(200ms);
  // A program that only counts frames never builds a picture.
  EXPECT_EQ(ht::live(*rt, "Picture"), 0);
  Object a = Picture(g), b = Picture(g);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(ht::ref_count(*rt, a), 3);  // ours twice and the grabber's cache
  EXPECT_EQ(ht::live(*rt, "Picture"), 1);

  rt->run_for(100ms);
  Object c = Picture(g);
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(ht::ref_count(*rt, a), 2);  // the grabber let go of the old one
  Call(g, "Close");
}

TEST_F(Frames, InitFrameBufferGivesABlackPictureOfItsSize) {
  Load();
  Object g = rt->make("CapvoxKTZ");  // needs no grabber
  ASSERT_TRUE(std::get<bool>(Call(g, "InitFrameBuffer", {320, 240})));
  EXPECT_EQ(LastError(g), 0);
  Object pic = Picture(g);
  ASSERT_TRUE(pic);
  const auto info = rt->picture_info(pic);
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 240);
  EXPECT_EQ(ht::picture_counts(*rt, pic).lock_count, 0);
  int coloured = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) coloured += (rt->pixel(pic, x, y) & 0xFFFFFF) != 0;
  EXPECT_EQ(coloured, 0);

  // A failed buffer reports false; the cached picture stays until a frame empties it.
  pt::fail_next("QTNewGWorld", memFullErr);
  EXPECT_FALSE(std::get<bool>(Call(g, "InitFrameBuffer", {64, 48})));
  EXPECT_EQ(LastError(g), memFullErr);
  EXPECT_EQ(Picture(g).get(), pic.get());

  // Sizes the frame rectangle cannot hold are refused, not cut to 16 bits (65856 would
  // become 320) or handed on.
  for (const auto& [w, h] : {std::pair{65856, 240}, {320, 65776}, {32768, 10}, {0, 10}, {10, -3}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    pt::clear_calls();
    EXPECT_FALSE(std::get<bool>(Call(g, "InitFrameBuffer", {w, h})));
    EXPECT_EQ(LastError(g), paramErr);
    EXPECT_EQ(pt::live("gworld"), 1);  // only the shared port
  }
  Call(g, "Close");
  EXPECT_FALSE(Picture(g));
}

TEST_F(Frames, AFrameBufferIsReleasedEvenWhenTheDrawingLibraryIsLostAfterwards) {
  Load();
  // Nothing can be bound: no frame buffer is made, since none could be disposed.
  Object g = rt->make("CapvoxKTZ");
  pt::fail_next("CFBundleGetFunctionPointerForName", -1, -1);
  EXPECT_FALSE(std::get<bool>(Call(g, "InitFrameBuffer", {64, 48})));
  EXPECT_EQ(LastError(g), -1);
  EXPECT_EQ(pt::live("gworld"), 1);  // only the shared port
  pt::clear_faults();

  // Bound while making the buffer, so Close needs no look-up that may fail by then.
  ASSERT_TRUE(std::get<bool>(Call(g, "InitFrameBuffer", {64, 48})));
  EXPECT_EQ(pt::live("gworld"), 2);
  pt::fail_next("FSFindFolder", fnfErr, -1);
  pt::fail_next("CFBundleGetFunctionPointerForName", -1, -1);
  Call(g, "Close");
  EXPECT_EQ(pt::live("gworld"), 1);
}

TEST_F(Frames, ANewVideoChannelBeginsANewSequence) {
  Load();
  Object g = VideoGrabber(160, 120);
  int fired = 0;
  rt->on_event(g, "NewFrame", [&] { ++fired; });
  // The first channel sends raw frames, so its sequence cannot decode the next
  // channel's default ones.
  ASSERT_EQ(SGSetVideoCompressorType(SGChannel(Int(g, "VideoChannelHandle")), 0x72617720), noErr);  // "raw "
  Call(g, "StartPreview");
  rt->run_for(300ms);
  ASSERT_GT(fired, 0);
  Call(g, "Stop");

  Call(g, "InitVideo");
  ASSERT_EQ(LastError(g), 0);
  const int at = fired;
  Call(g, "StartPreview");
  rt->run_for(300ms);
  EXPECT_GT(fired, at);
  EXPECT_EQ(pt::capture_counters().data_proc_errors, 0);
  Call(g, "Close");
}

}  // namespace
}  // namespace grabber_test

namespace grabber_test {
namespace {

TEST_F(Frames, AfterTheHostStallsTheNextIdleGivesOnlyTheNewestFramesAtTheirOwnTimes) {
  Load();
  Object g = VideoGrabber(160, 120);
  auto& seen = Record(*rt, g);
  Call(g, "StartPreview");
  rt->run_until([&] { return seen.size() == 30; }, 2s);
  ASSERT_EQ(seen.size(), 30u);  // one second at the camera's 30 frames a second
  ASSERT_DOUBLE_EQ(seen.back().fps, 30.0);

  // Ten seconds without an idle (a long handler, a suspended process): the camera's
  // queue kept its 4 newest frames; the 296 before them are lost.
  pt::advance_clock(10s);
  const int decodes = pt::count_calls("DecompressSequenceFrameS");
  const auto before = pt::capture_counters();
  Call(g, "Idle");
  ASSERT_EQ(seen.size(), 34u);
  EXPECT_EQ(pt::count_calls("DecompressSequenceFrameS") - decodes, 4);
  const auto after = pt::capture_counters();
  EXPECT_EQ(after.frames_delivered - before.frames_delivered, 4);
  EXPECT_EQ(after.frames_dropped - before.frames_dropped, 296);
  // Frames 327 to 330, at 600 k / 30: the first measured from frame 30, the rest 1/30 s apart.
  EXPECT_DOUBLE_EQ(seen[30].fps, 600.0 / (327 * 20 - 30 * 20));
  for (size_t i = 31; i < 34; ++i) EXPECT_DOUBLE_EQ(seen[i].fps, 30.0);
  // The average counts the frames that came over the whole time.
  EXPECT_DOUBLE_EQ(seen[33].average, 34 * 600.0 / (330 * 20));

  // Then frames come at the camera's rate again.
  rt->run_until([&] { return seen.size() == 40; }, 1s);
  ASSERT_EQ(seen.size(), 40u);
  EXPECT_DOUBLE_EQ(seen.back().fps, 30.0);
  Call(g, "Close");
}

}  // namespace
}  // namespace grabber_test
