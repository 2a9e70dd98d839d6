// Opening, re-opening and closing the grabber, its channels and its timer.
#include "host_fixture.h"

#include <platform/base.h>

#include <cstring>
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace grabber_test {
namespace {

using Lifecycle = HostTest;

// Counts the logged calls of one routine whose first recorded value is `first_value`; calls logged
// without values are skipped. Handles come out of the host properties as signed 32-bit numbers, so
// callers pass them through `uint32_t`: a handle with its top bit set would otherwise widen to a
// negative number and match nothing.
int64_t CallsOn(const char* routine, int64_t first_value) {
  int64_t n = 0;
  for (const auto& c : pt::calls_of(routine))
    if (!c.values.empty() && c.values[0] == first_value) ++n;
  return n;
}

TEST_F(Lifecycle, InitGrabberTwiceTearsTheFirstDownAndReusesTheTimer) {
  Load();
  Object g = rt->make("CapvoxKTZ");
  Call(g, "InitGrabber");
  EXPECT_EQ(LastError(g), 0);
  const int32_t first = Int(g, "SequenceGrabberHandle");
  ASSERT_NE(first, 0);
  Call(g, "InitVideo");
  Call(g, "InitSound");
  const int32_t video = Int(g, "VideoChannelHandle"), audio = Int(g, "AudioChannelHandle");
  EXPECT_EQ(ht::live(*rt, "_CapvoxTimerKTZ"), 1);

  pt::clear_calls();
  Call(g, "InitGrabber");
  EXPECT_EQ(LastError(g), 0);
  const int32_t second = Int(g, "SequenceGrabberHandle");
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(Int(g, "VideoChannelHandle"), 0);
  EXPECT_EQ(Int(g, "AudioChannelHandle"), 0);
  const auto disposed = pt::calls_of("SGDisposeChannel");
  ASSERT_EQ(disposed.size(), 2u);
  EXPECT_EQ(disposed[0].values, (std::vector<int64_t>{uint32_t(first), uint32_t(video)}));
  EXPECT_EQ(disposed[1].values, (std::vector<int64_t>{uint32_t(first), uint32_t(audio)}));
  EXPECT_EQ(CallsOn("CloseComponent", uint32_t(first)), 1);
  EXPECT_EQ(ht::live(*rt, "_CapvoxTimerKTZ"), 1);  // the same timer...
  EXPECT_EQ(pt::live("channel"), 0);

  // ...now idles the new grabber, twice per Action, and never the closed one.
  pt::clear_calls();
  rt->run_for(500ms);
  const int64_t idles = CallsOn("SGIdle", uint32_t(second));
  EXPECT_GE(idles, 18);  // 10 Actions of 50 ms, two idles each
  EXPECT_EQ(idles % 2, 0);
  EXPECT_EQ(CallsOn("SGIdle", uint32_t(first)), 0);
}

TEST_F(Lifecycle, EachInitVideoAddsAChannelAndRestoresThePort) {
  Load();
  Object g = rt->make("CapvoxKTZ");
  Call(g, "InitGrabber");
  Call(g, "InitVideo");
  const int32_t first = Int(g, "VideoChannelHandle");
  Call(g, "InitVideo");
  const int32_t second = Int(g, "VideoChannelHandle");
  EXPECT_NE(first, 0);
  EXPECT_NE(second, 0);
  EXPECT_NE(first, second);
  // The first channel is not disposed of when the property moves on to the second. Both stay with
  // the grabber, and releasing `g` at the end of the test has to free them, since TearDown expects
  // no live channel.
  EXPECT_EQ(pt::live("channel"), 2);
  EXPECT_EQ(pt::count_calls("GetGWorld"), 2);
  EXPECT_EQ(pt::count_calls("SetGWorld"), 2);
  auto usage = pt::calls_of("SGSetChannelUsage");
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[1].values, (std::vector<int64_t>{uint32_t(second), seqGrabRecord}));

  // A failed channel still gives the port back.
  pt::fail_next("SGNewChannel", noDeviceForChannel);
  Call(g, "InitVideo");
  EXPECT_EQ(LastError(g), noDeviceForChannel);
  // A failed InitVideo leaves the property on the last channel that was made, instead of clearing
  // it.
  EXPECT_EQ(Int(g, "VideoChannelHandle"), second);
  EXPECT_EQ(pt::count_calls("SetGWorld"), 3);
}

TEST_F(Lifecycle, InitSoundSetsUsageVolumeAndExtraRates) {
  Load();
  Object g = rt->make("CapvoxKTZ");
  Call(g, "InitGrabber");
  Call(g, "InitSound");
  EXPECT_EQ(LastError(g), 0);
  const auto channel = SGChannel(Int(g, "AudioChannelHandle"));
  ASSERT_NE(channel, 0u);
  EXPECT_EQ(pt::calls_of("SGSetChannelUsage").back().values, (std::vector<int64_t>{channel, 3}));
  EXPECT_EQ(pt::calls_of("SGSetChannelVolume").back().values, (std::vector<int64_t>{channel, 16}));
  Handle rates = nullptr;
  // The handle returned here belongs to the caller. The test disposes of it after copying the
  // values out, so the live count further down can only show a handle the plug-in kept.
  ASSERT_EQ(SGGetAdditionalSoundRates(channel, &rates), noErr);
  ASSERT_NE(rates, nullptr);
  ASSERT_EQ(GetHandleSize(rates), 20);
  uint32_t values[5];
  std::memcpy(values, *rates, sizeof values);
  DisposeHandle(rates);
  // The rates are 16.16 fixed point, with whole hertz in the upper half: 0x1F400000 >> 16 is
  // 0x1F40, or 8000. The others read 11025, 16000, 22050 and 32000.
  EXPECT_EQ(std::vector<uint32_t>(values, values + 5),
            (std::vector<uint32_t>{0x1F400000, 0x2B110000, 0x3E800000, 0x56220000, 0x7D000000}));
  EXPECT_EQ(pt::live("handle"), 0);  // the plug-in's rates handle was disposed of

  // Without memory for the rates the channel stays, and LastError says they were not set.
  pt::clear_calls();
  // This routine returns a handle, not an error code, so the injected result 0 is a null handle.
  pt::fail_next("NewHandleClear", 0);
  Call(g, "InitSound");
  EXPECT_EQ(LastError(g), memFullErr);
  EXPECT_NE(Int(g, "AudioChannelHandle"), int32_t(channel));
  EXPECT_EQ(pt::count_calls("SGSetAdditionalSoundRates"), 0);
}

TEST_F(Lifecycle, FailedInitialisationClosesTheComponentItOpened) {
  Load();
  Object g = rt->make("CapvoxKTZ");
  pt::fail_next("SGInitialize", memFullErr);
  Call(g, "InitGrabber");
  EXPECT_EQ(LastError(g), memFullErr);
  EXPECT_EQ(Int(g, "SequenceGrabberHandle"), 0);
  EXPECT_EQ(pt::count_calls("CloseComponent"), 1);
  EXPECT_EQ(pt::live("component"), 0);
  EXPECT_EQ(ht::live(*rt, "_CapvoxTimerKTZ"), 0);  // no timer without a grabber

  pt::fail_next("OpenComponent", 0);
  Call(g, "InitGrabber");
  EXPECT_EQ(LastError(g), -1);
  EXPECT_EQ(Int(g, "SequenceGrabberHandle"), 0);

  // Re-opening an open grabber: closing the old one succeeds, but no new one is found
  // or opened, and that is what LastError says.
  for (const char* routine : {"FindNextComponent", "OpenComponent"}) {
    SCOPED_TRACE(routine);
    Call(g, "InitGrabber");
    ASSERT_NE(Int(g, "SequenceGrabberHandle"), 0);
    pt::fail_next(routine, 0);
    Call(g, "InitGrabber");
    EXPECT_EQ(LastError(g), -1);
    EXPECT_EQ(Int(g, "SequenceGrabberHandle"), 0);
  }
  EXPECT_EQ(pt::live("component"), 0);
}

TEST_F(Lifecycle, ATimerWhoseGrabberFailedToReopenIdlesNothing) {
  Load();
  Object g = rt->make("CapvoxKTZ");
  Call(g, "InitGrabber");
  pt::fail_next("SGInitialize", memFullErr);
  Call(g, "InitGrabber");
  EXPECT_EQ(ht::live(*rt, "_CapvoxTimerKTZ"), 1);  // kept for the next InitGrabber
  pt::clear_calls();
  rt->run_for(300ms);
  EXPECT_EQ(pt::count_calls("SGIdle"), 0);
}

TEST_F(Lifecycle, PauseResumePrepareRelease) {
  Load();
  Object g = rt->make("CapvoxKTZ");
  Call(g, "InitGrabber");
  const int64_t grabber = uint32_t(Int(g, "SequenceGrabberHandle"));
  Call(g, "Pause");
  EXPECT_TRUE(Bool(g, "Paused"));
  Call(g, "Resume");
  EXPECT_FALSE(Bool(g, "Paused"));
  // When the query fails, the property reads false and the error goes to LastError.
  pt::fail_next("SGGetPause", -50);
  EXPECT_FALSE(Bool(g, "Paused"));
  EXPECT_EQ(LastError(g), -50);
  Call(g, "Prepare");
  EXPECT_EQ(pt::calls_of("SGPrepare").at(0).values, (std::vector<int64_t>{grabber, 0, 1}));
  pt::fail_next("SGRelease", cantDoThatInCurrentMode);
  Call(g, "Release");
  EXPECT_EQ(LastError(g), cantDoThatInCurrentMode);
  // No virtual time passes before the next call, so the timer cannot use up this failure first.
  pt::fail_next("SGIdle", -108);
  Call(g, "Idle");
  EXPECT_EQ(LastError(g), -108);  // reported, and no restart
  EXPECT_EQ(pt::count_calls("SGStartRecord"), 0);
}

TEST_F(Lifecycle, AnIdleErrorInTheTimerRestartsCapture) {
  Load();
  Object g = VideoGrabber();
  Call(g, "StartPreview");
  const auto grabber = uint32_t(Int(g, "SequenceGrabberHandle"));
  rt->run_for(60ms);
  pt::clear_calls();
  pt::fail_next("SGIdle", cantDoThatInCurrentMode);
  // With Actions 50 ms apart this window holds one, whose first idle takes the injected error. The
  // single stop and single start show that one error causes one restart.
  rt->run_for(50ms);
  EXPECT_EQ(pt::calls_of("SGStop").size(), 1u);
  EXPECT_EQ(pt::calls_of("SGStartRecord").size(), 1u);
  EXPECT_EQ(CallsOn("SGStop", grabber), 1);
  EXPECT_EQ(LastError(g), 0);  // the timer reports nothing
  EXPECT_TRUE(Bool(g, "Previewing"));
}

TEST_F(Lifecycle, WithoutATimerTheGrabberStaysOpenAndSaysSo) {
  Options options;
  options.removed_services = {"PluginNewInstance"};
  Load(options);
  Object g = rt->make("CapvoxKTZ");
  Call(g, "InitGrabber");
  EXPECT_EQ(LastError(g), memFullErr);
  EXPECT_NE(Int(g, "SequenceGrabberHandle"), 0);
  EXPECT_EQ(ht::live(*rt, "_CapvoxTimerKTZ"), 0);
  // Host code can still drive it.
  Call(g, "InitVideo");
  EXPECT_EQ(LastError(g), 0);
  Call(g, "Idle");
  EXPECT_EQ(LastError(g), 0);
  Call(g, "Close");
  EXPECT_EQ(Int(g, "SequenceGrabberHandle"), 0);
}

TEST_F(Lifecycle, CloseThenDestructorDoesNothingMore) {
  Load();
  {
    Object g = VideoGrabber();
    Call(g, "InitSound");
    Call(g, "StartPreview");
    rt->run_for(200ms);
    Object frame = Picture(g);
    ASSERT_TRUE(frame);
    pt::clear_calls();
    Call(g, "Close");
    EXPECT_EQ(LastError(g), 0);  // CloseComponent's answer
    EXPECT_EQ(pt::count_calls("SGDisposeChannel"), 2);
    EXPECT_EQ(pt::count_calls("CloseComponent"), 1);
    EXPECT_EQ(pt::count_calls("CDSequenceEnd"), 1);
    EXPECT_EQ(pt::count_calls("DisposeGWorld"), 1);
    EXPECT_EQ(ht::live(*rt, "_CapvoxTimerKTZ"), 0);
    EXPECT_EQ(ht::ref_count(*rt, frame), 1);  // only ours: the grabber dropped its cache
    EXPECT_EQ(Int(g, "SequenceGrabberHandle"), 0);
    EXPECT_FALSE(Picture(g));

    Call(g, "Close");
    rt->run_for(200ms);
    frame.reset();
    pt::clear_calls();
  }  // destructor
  for (const auto& c : pt::calls()) ADD_FAILURE() << "after Close: " << c.name;
}

}  // namespace
}  // namespace grabber_test
