// Host code that, from inside NewFrame, ends the grabber or the frame buffer that the
// running idle call is using: nothing freed is used afterwards (also run under the
// sanitizers), nothing leaks, and the grabber ends as the call asked.
#include "host_fixture.h"
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace grabber_test {
namespace {

using Reentry = HostTest;

// Runs a previewing grabber whose first NewFrame calls `inside`; returns the number of
// NewFrame events in the half second that follows.
int RunWith(HostTest& t, Runtime& rt, const Object& g, std::function<void()> inside) {
  int fired = 0;
  rt.on_event(g, "NewFrame", [&fired, inside] {
    if (++fired == 1) inside();
  });
  std::vector<capvox::host::Value> none;
  rt.call(g, "StartPreview", none);
  rt.run_for(500ms);
  (void)t;
  return fired;
}

TEST_F(Reentry, CloseInsideNewFrame) {
  Load();
  Object g = VideoGrabber(160, 120);
  Call(g, "InitSound");
  const int fired = RunWith(*this, *rt, g, [&] { Call(g, "Close"); });
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(Int(g, "SequenceGrabberHandle"), 0);
  EXPECT_EQ(Int(g, "VideoChannelHandle"), 0);
  EXPECT_FALSE(Picture(g));
  EXPECT_EQ(ht::live(*rt, "_CapvoxTimerKTZ"), 0);
  EXPECT_EQ(pt::live("component"), 0);
  EXPECT_EQ(pt::live("channel"), 0);
  EXPECT_EQ(pt::live("sequence"), 0);
  EXPECT_EQ(pt::live("gworld"), 1);  // only the shared port
}

TEST_F(Reentry, InitGrabberInsideNewFrame) {
  Load();
  Object g = VideoGrabber(160, 120);
  const int32_t before = Int(g, "SequenceGrabberHandle");
  const int fired = RunWith(*this, *rt, g, [&] { Call(g, "InitGrabber"); });
  EXPECT_EQ(fired, 1);  // the new grabber has no channel yet
  EXPECT_EQ(LastError(g), 0);
  const int32_t after = Int(g, "SequenceGrabberHandle");
  EXPECT_NE(after, 0);
  EXPECT_NE(after, before);
  EXPECT_EQ(ht::live(*rt, "_CapvoxTimerKTZ"), 1);
  EXPECT_EQ(pt::live("component"), 1);
  EXPECT_EQ(pt::live("channel"), 0);
  EXPECT_EQ(pt::live("sequence"), 0);

  // The new grabber works: a channel, a start, frames.
  Call(g, "InitVideo");
  Call(g, "StartPreview");
  int more = 0;
  rt->on_event(g, "NewFrame", [&] { ++more; });
  rt->run_for(300ms);
  EXPECT_GT(more, 0);
  Call(g, "Close");
}

TEST_F(Reentry, StopInsideNewFrame) {
  Load();
  Object g = VideoGrabber(160, 120);
  const int fired = RunWith(*this, *rt, g, [&] { Call(g, "Stop"); });
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(Bool(g, "Previewing"));
  EXPECT_EQ(LastError(g), 0);
  // Stopped and re-armed: the next start delivers again.
  Call(g, "StartPreview");
  EXPECT_EQ(LastError(g), 0);
  int more = 0;
  rt->on_event(g, "NewFrame", [&] { ++more; });
  rt->run_for(300ms);
  EXPECT_GT(more, 0);
  Call(g, "Close");
}

TEST_F(Reentry, InitFrameBufferInsideNewFrame) {
  Load();
  Object g = VideoGrabber(160, 120);
  Object black;
  const int fired = RunWith(*this, *rt, g, [&] {
    EXPECT_TRUE(std::get<bool>(Call(g, "InitFrameBuffer", {64, 48})));
    black = Picture(g);
  });
  EXPECT_GT(fired, 1);  // frames go on, into the new buffer
  ASSERT_TRUE(black);
  EXPECT_EQ(rt->picture_info(black).width, 64);
  EXPECT_EQ(rt->pixel(black, 10, 10) & 0xFFFFFF, 0u);
  Object now = Picture(g);
  ASSERT_TRUE(now);
  EXPECT_NE(now.get(), black.get());
  EXPECT_EQ(rt->picture_info(now).width, 64);
  EXPECT_EQ(rt->picture_info(now).height, 48);
  int lit = 0;
  for (int x = 0; x < 64; ++x) lit += (rt->pixel(now, x, 24) & 0xFFFFFF) != 0;
  EXPECT_GT(lit, 0);  // a decoded frame, not the black one
  EXPECT_EQ(pt::count_calls("DecompressSequenceBegin"), 2);
  EXPECT_EQ(pt::live("gworld"), 2);  // the shared port and the new buffer
  black.reset();
  now.reset();
  Call(g, "Close");
}

// The handler lets go of the last reference: the grabber is destroyed inside its own
// idle call, from the timer and from the Idle method alike.
TEST_F(Reentry, LastReferenceDroppedInsideNewFrame) {
  Load();
  for (bool timer : {true, false}) {
    SCOPED_TRACE(timer ? "timer" : "Idle");
    Object g = VideoGrabber(160, 120);
    Call(g, "StartPreview");
    Object* held = &g;
    int fired = 0;
    rt->on_event(g, "NewFrame", [held, &fired] {
      ++fired;
      held->reset();
    });
    if (timer) {
      rt->run_for(300ms);
    } else {
      pt::advance_clock(300ms);
      Call(g, "Idle");
    }
    // Idle holds the instance to the end of its call, so the frames due go on arriving.
    EXPECT_EQ(fired, timer ? 1 : 4);
    EXPECT_FALSE(g);
    EXPECT_EQ(ht::live(*rt, "CapvoxKTZ"), 0);
    EXPECT_EQ(ht::live(*rt, "_CapvoxTimerKTZ"), 0);
    EXPECT_EQ(pt::live("component"), 0);
  }
}

// Host code that keeps its own grabber alive from its NewFrame handler makes a cycle;
// ending the runtime breaks it without running plug-in code against a dead host.
TEST_F(Reentry, HandlerHoldingItsGrabberSurvivesRuntimeTeardown) {
  Load();
  Object g = VideoGrabber(160, 120);
  int fired = 0;
  rt->on_event(g, "NewFrame", [held = g, &fired] { ++fired; });
  Call(g, "StartPreview");
  rt->run_for(200ms);
  EXPECT_GT(fired, 0);
  Call(g, "Close");  // frees the platform side; the host object stays in its cycle
  g.reset();
  EXPECT_EQ(ht::live(*rt, "CapvoxKTZ"), 1);
  rt.reset();
}

}  // namespace
}  // namespace grabber_test
