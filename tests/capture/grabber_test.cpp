#include "fixture.h"

#include "platform/src/capture/pipeline.h"

#include <platform/movies.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

using Components = CaptureTest;
using Delivery_ = CaptureTest;
using Reentry = CaptureTest;
using Modes = CaptureTest;
using Channels = CaptureTest;

TEST_F(Components, FindOpenCloseAndStaleValues) {
  pt::VideoDeviceSpec a, b;
  a.name = "Cam A";
  b.name = "Cam B";
  // The device list decides the digitizer counts below: two cameras give two digitizers, and with
  // the one grabber the wildcard description matches 3.
  pt::set_video_devices({a, b});
  ComponentDescription grabber{SeqGrabComponentType, 0, kAppleManufacturer, 0, 0};
  ComponentDescription vdig{videoDigitizerComponentType, 0, 0, 0, 0};
  ComponentDescription any{0, 0, 0, 0, 0};
  EXPECT_EQ(CountComponents(&grabber), 1);
  EXPECT_EQ(CountComponents(&vdig), 2);  // one per video device
  EXPECT_EQ(CountComponents(&any), 3);
  Component g = FindNextComponent(0, &grabber);
  // The first argument is a cursor: 0 starts the search, a component continues after itself, and 0
  // comes back once no match is left.
  EXPECT_EQ(FindNextComponent(g, &grabber), 0u);
  Component v1 = FindNextComponent(0, &vdig), v2 = FindNextComponent(v1, &vdig);
  EXPECT_NE(v1, 0u);
  EXPECT_NE(v2, 0u);
  EXPECT_EQ(FindNextComponent(v2, &vdig), 0u);
  EXPECT_EQ(FindNextComponent(0, nullptr), 0u);
  EXPECT_EQ(OpenComponent(0), 0u);

  SeqGrabComponent s = OpenComponent(g);
  ASSERT_NE(s, 0u);
  EXPECT_EQ(pt::live("component"), 1);
  EXPECT_EQ(SGInitialize(s), noErr);
  SGChannel c = NewChannel(s, VideoMediaType);
  EXPECT_EQ(pt::live("channel"), 1);
  EXPECT_EQ(pt::live("component"), 2);  // the channel's digitizer

  // Foreign values: a channel where an instance belongs, and the reverse.
  EXPECT_EQ(uint32_t(SGStartRecord(c)), badComponentInstance);
  int32_t usage;
  EXPECT_EQ(SGGetChannelUsage(s, &usage), badSGChannel);
  EXPECT_EQ(SGGetChannelUsage(0xFFFFFFFF, &usage), badSGChannel);

  // A channel of another grabber is not this grabber's to dispose.
  SeqGrabComponent other = OpenGrabber();
  EXPECT_EQ(SGDisposeChannel(other, c), badSGChannel);

  EXPECT_EQ(CloseComponent(s), noErr);
  EXPECT_EQ(pt::live("channel"), 0);
  // The remaining instance is `other`. Closing `s` released two, its own and the digitizer its
  // channel had opened, as well as the channel itself.
  EXPECT_EQ(pt::live("component"), 1);
  // Everything made on the closed grabber is stale; a new instance does not revive it.
  SeqGrabComponent again = OpenGrabber();
  EXPECT_NE(again, s);
  EXPECT_EQ(uint32_t(SGIdle(s)), badComponentInstance);
  EXPECT_EQ(SGGetChannelUsage(c, &usage), badSGChannel);
  // This call returns a component and not a result code, so a stale channel shows as 0.
  EXPECT_EQ(SGGetVideoDigitizerComponent(c), 0u);
  EXPECT_EQ(CloseComponent(s), OSErr(badComponentInstance));  // the 16-bit result keeps the low half
  EXPECT_EQ(CloseComponent(other), noErr);
  EXPECT_EQ(CloseComponent(again), noErr);
}

// SGInitialize is the gate for creating channels and starting. Calling it a second time is
// accepted, so callers need not track whether it has run.
TEST_F(Components, CallsBeforeInitializeAreRefused) {
  ComponentDescription d{SeqGrabComponentType, 0, kAppleManufacturer, 0, 0};
  SeqGrabComponent s = OpenComponent(FindNextComponent(0, &d));
  SGChannel c;
  EXPECT_EQ(SGNewChannel(s, VideoMediaType, &c), cantDoThatInCurrentMode);
  EXPECT_EQ(SGStartRecord(s), cantDoThatInCurrentMode);
  EXPECT_EQ(SGInitialize(s), noErr);
  EXPECT_EQ(SGInitialize(s), noErr);
  EXPECT_EQ(SGNewChannel(s, FourCC("text"), &c), couldntGetRequiredComponent);
  // `c` was never given a value here, so 0 shows that a failed SGNewChannel writes its output and
  // does not leave garbage in the caller's variable.
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(SGNewChannel(s, VideoMediaType, nullptr), paramErr);
  // An empty list takes the microphones away, which separates a known media type without a device
  // from an unknown type, refused above with a different code.
  pt::set_sound_devices({});
  EXPECT_EQ(SGNewChannel(s, SoundMediaType, &c), noDeviceForChannel);
  CloseComponent(s);
}

// A new channel runs at its camera's rate: the synthetic camera's mode is 30 frames a
// second, 20 ticks of the channel's 600 each.
TEST_F(Delivery_, TheCamerasRateWithTimesInTheChannelScale) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  Fixed rate;
  ASSERT_EQ(SGGetFrameRate(v, &rate), noErr);
  EXPECT_EQ(rate, 30 << 16);
  TimeScale scale;
  ASSERT_EQ(SGGetChannelTimeScale(v, &scale), noErr);
  EXPECT_EQ(scale, 600);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  ASSERT_EQ(SGIdle(s), noErr);
  EXPECT_TRUE(col.got.empty());  // the first frame is complete after 1/30 s

  Run(s, 1s);
  ASSERT_EQ(col.got.size(), 30u);
  for (size_t i = 0; i < col.got.size(); ++i) {
    EXPECT_EQ(col.got[i].channel, v);
    EXPECT_EQ(col.got[i].time, TimeValue(20 * (i + 1)));
    EXPECT_EQ(col.got[i].refCon, reinterpret_cast<intptr_t>(&col));
    EXPECT_FALSE(col.got[i].data.empty());
  }
  // Idle calls between frames deliver nothing; after a long gap only the newest frames
  // the camera's queue holds (4) come, at their own times, and the rest count as dropped:
  // by 3.03 s frames 31 to 90 are complete, 87 to 90 are delivered.
  pt::advance_clock(30ms);
  ASSERT_EQ(SGIdle(s), noErr);
  EXPECT_EQ(col.got.size(), 30u);
  pt::advance_clock(2s);
  ASSERT_EQ(SGIdle(s), noErr);
  ASSERT_EQ(col.got.size(), 34u);
  for (size_t i = 30; i < col.got.size(); ++i) EXPECT_EQ(col.got[i].time, TimeValue(20 * (i + 57)));
  EXPECT_EQ(pt::capture_counters().frames_delivered, 34);
  EXPECT_EQ(pt::capture_counters().frames_dropped, 56);

  // A new start begins the times anew.
  ASSERT_EQ(SGStop(s), noErr);
  Run(s, 200ms);
  EXPECT_EQ(col.got.size(), 34u);
  col.got.clear();
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 200ms);
  ASSERT_EQ(col.got.size(), 6u);
  EXPECT_EQ(col.got[0].time, 20);
  CloseComponent(s);
}

TEST_F(Delivery_, RatesMaxFramesAndPause) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  Collector col;
  Arm(s, col);
  struct Case {
    Fixed rate;
    int32_t maxFrames;
    size_t perSecond;
  } cases[] = {
      {0, -1, 30},         // as fast as the device
      {60 << 16, -1, 30},  // no faster than the device
      {5 << 16, -1, 5},
      {Fixed(29.97 * 65536), -1, 29},
      {15 << 16, 4, 4},
  };
  // A limit of -1 means none. At 29.97 a second the thirtieth frame would be complete at 30 /
  // 29.97 = 1.001 s, just outside the run, hence 29; with a limit of 4 the delivery ends there
  // although 15 frames would fit.
  for (auto [rate, maxFrames, perSecond] : cases) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(SGSetFrameRate(v, rate), noErr);
    ASSERT_EQ(SGSetChannelMaxFrames(v, maxFrames), noErr);
    col.got.clear();
    ASSERT_EQ(SGStartRecord(s), noErr);
    // Steps of 10 ms are shorter than the 33 ms between frames at the device's top rate, so an
    // idle finds at most one new frame and the queue cannot overflow and distort the count.
    Run(s, 1s, 10ms);
    EXPECT_EQ(col.got.size(), perSecond);
    ASSERT_EQ(SGStop(s), noErr);
  }

  // Paused: nothing is delivered and the run's time stands still.
  ASSERT_EQ(SGSetFrameRate(v, 10 << 16), noErr);
  ASSERT_EQ(SGSetChannelMaxFrames(v, -1), noErr);
  col.got.clear();
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 250ms);
  // At 10 frames a second a frame lasts 60 units; those at 100 and 200 ms are in, and the pause
  // falls halfway through the third.
  ASSERT_EQ(col.got.size(), 2u);
  ASSERT_EQ(SGPause(s, 1), noErr);
  uint8_t paused = 0;
  ASSERT_EQ(SGGetPause(s, &paused), noErr);
  EXPECT_EQ(paused, 1);
  Run(s, 1s);
  EXPECT_EQ(col.got.size(), 2u);
  ASSERT_EQ(SGPause(s, 0), noErr);
  Run(s, 100ms);
  ASSERT_EQ(col.got.size(), 3u);
  // Run time goes on from 250 ms to 350 ms, so the third frame ends at 300 ms: 3 * 60 = 180. Had
  // the paused second counted, the stamp would lie far beyond that.
  EXPECT_EQ(col.got[2].time, 180);
  CloseComponent(s);
}

TEST_F(Delivery_, ARateSetWhileRunningGoesOnFromTheLastFrame) {
  // One second at the first rate, one at the second: no burst of frames and no time
  // going back, whether the rate is set between idle calls or by the data procedure.
  struct Case {
    Fixed from, to;
    bool fromProc;
    size_t second;  // frames in the second second
    TimeValue step;  // time between frames at the second rate
  } cases[] = {{5 << 16, 30 << 16, false, 30, 20}, {30 << 16, 5 << 16, false, 5, 120},
               {15 << 16, 0, false, 30, 20},       {5 << 16, 30 << 16, true, 30, 20}};
  for (auto [from, to, fromProc, second, step] : cases) {
    SCOPED_TRACE(testing::Message() << from << " to " << to << (fromProc ? " from the data procedure" : ""));
    SeqGrabComponent s = OpenGrabber();
    SGChannel v = NewChannel(s, VideoMediaType);
    ASSERT_EQ(SGSetFrameRate(v, from), noErr);
    Collector col;
    // Rates are 16.16 fixed point, so the shift leaves whole frames per second, which is also the
    // number of frames in the first second.
    const size_t first = size_t(from >> 16);
    if (fromProc)
      col.then = [&](Collector& c, SGChannel ch) {
        // Collect stores the delivery before calling `then`, so the size already includes the
        // current frame. The change is thus made while the frame stamped 600 is being delivered,
        // the same point in run time as in the cases without the procedure.
        if (c.got.size() == first) {
          EXPECT_EQ(SGSetFrameRate(ch, to), noErr);
        }
      };
    Arm(s, col);
    ASSERT_EQ(SGStartRecord(s), noErr);
    Run(s, 1s);
    ASSERT_EQ(col.got.size(), first);
    EXPECT_EQ(col.got.back().time, 600);
    if (!fromProc) {
      ASSERT_EQ(SGSetFrameRate(v, to), noErr);
    }
    Run(s, 1s);
    ASSERT_EQ(col.got.size(), first + second);
    // Starting at `first` includes the gap across the change. From 5 to 30 a second the next stamp
    // must be 620, one new step of 20 after 600, and not 720, one old step later.
    for (size_t i = first; i < col.got.size(); ++i) EXPECT_EQ(col.got[i].time - col.got[i - 1].time, step) << i;
    // A new start runs at the new rate from time 0.
    ASSERT_EQ(SGStop(s), noErr);
    col.got.clear();
    // The list has been cleared, so the hook would otherwise reach its trigger count again and set
    // the rate during the run that is meant to check the kept one.
    col.then = nullptr;
    ASSERT_EQ(SGStartRecord(s), noErr);
    Run(s, 1s);
    EXPECT_EQ(col.got.size(), second);
    EXPECT_EQ(col.got.front().time, step);
    CloseComponent(s);
  }
}

TEST_F(Delivery_, SoundBlocksInterleaveWithFramesInTimeOrder) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  SGChannel a = NewChannel(s, SoundMediaType);
  TimeScale scale;
  ASSERT_EQ(SGGetChannelTimeScale(a, &scale), noErr);
  EXPECT_EQ(scale, 44100);
  int32_t rate;
  ASSERT_EQ(SGGetDataRate(a, &rate), noErr);
  // One channel of 16-bit samples: 44100 * 2 = 88200 bytes a second.
  EXPECT_EQ(rate, 88200);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  pt::advance_clock(1s);
  // A single idle after a whole second makes the sources differ: the camera keeps only its newest
  // frames, while the ten sound blocks are still there.
  ASSERT_EQ(SGIdle(s), noErr);
  auto sound = col.of(a);
  EXPECT_EQ(col.of(v).size(), 4u);  // the newest frames the camera's queue holds
  ASSERT_EQ(sound.size(), 10u);     // blocks of 1/10 s
  for (size_t i = 0; i < sound.size(); ++i) {
    EXPECT_EQ(sound[i].time, TimeValue(4410 * i));
    EXPECT_EQ(sound[i].data.size(), 4410u * 2);
  }
  // In order of completion: video at 1/15 s steps, sound at 1/10 s.
  std::vector<double> due;
  // The two kinds of stamp mean different things: a frame's is its end, a sound block's its start.
  // Adding the block length of 4410 samples puts both on completion time in seconds. Equal values
  // are allowed, as at 1.0 s, where frame 15 and the tenth block end together.
  for (auto& d : col.got) due.push_back(d.channel == v ? d.time / 600.0 : (d.time + 4410) / 44100.0);
  EXPECT_TRUE(std::is_sorted(due.begin(), due.end()));

  // The channel volume is the monitor level: the samples stay as captured at any volume.
  auto peak = [](const Delivery& d) {
    int m = 0;
    for (size_t i = 0; i + 1 < d.data.size(); i += 2) {
      // The bytes are copied into an int16_t because the byte buffer must not be read through a
      // pointer of another type; widening to int before abs keeps -32768 representable.
      int16_t x;
      std::memcpy(&x, &d.data[i], 2);
      m = std::max(m, std::abs(int(x)));
    }
    return m;
  };
  // Half of full scale: 0.5 * 32768 = 16384, matching the microphone level of 0.5 read next.
  EXPECT_NEAR(peak(sound.back()), 16384, 2);
  EXPECT_NEAR(pt::microphone_level(0), 0.5, 0.001);
  ASSERT_EQ(SGSetChannelVolume(a, 0x80), noErr);
  pt::advance_clock(100ms);
  ASSERT_EQ(SGIdle(s), noErr);
  EXPECT_NEAR(peak(col.of(a).back()), 16384, 2);
  ASSERT_EQ(SGSetChannelVolume(a, -0x100), noErr);  // muted
  pt::advance_clock(100ms);
  ASSERT_EQ(SGIdle(s), noErr);
  EXPECT_NEAR(peak(col.of(a).back()), 16384, 2);
  CloseComponent(s);
}

TEST_F(Delivery_, DataProcErrorsAreCountedAndStopNothing) {
  SeqGrabComponent s = OpenGrabber();
  NewChannel(s, VideoMediaType);
  Collector col;
  col.result = ioErr;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 1s);
  EXPECT_EQ(col.got.size(), 30u);  // the camera's 30 a second
  EXPECT_EQ(pt::capture_counters().data_proc_errors, 30);
  CloseComponent(s);
}

TEST_F(Delivery_, PreviewWithoutDataProcDrawsIntoTheGWorld) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  GWorldPtr gw = NewGWorld(400, 300);
  Fill(gw, 0);
  Rect bounds{10, 20, 250, 340};
  ASSERT_EQ(SGSetChannelBounds(v, &bounds), noErr);
  ASSERT_EQ(SGSetGWorld(s, gw, nullptr), noErr);
  CGrafPtr port = nullptr;
  ASSERT_EQ(SGGetGWorld(s, &port, nullptr), noErr);
  EXPECT_EQ(port, gw);
  ASSERT_EQ(SGStartPreview(s), noErr);
  Run(s, 100ms);
  EXPECT_EQ(pt::capture_counters().frames_drawn, 3);  // at 1/30, 2/30 and 3/30 s
  EXPECT_EQ(pt::capture_counters().frames_delivered, 0);

  std::vector<uint8_t> expect;
  pt::render_test_pattern(0, 3, 320, 240, {}, expect);
  auto info = Info(gw);
  for (auto [x, y] : SamplePoints(320, 240))
    EXPECT_LE(ColourDistance(Pixel(info, x + 20, y + 10), &expect[(size_t(y) * 320 + x) * 4]), 2) << x << "," << y;
  EXPECT_EQ(pt::read_frame_counter(Pixel(info, 20, 10), 320, 240, info.rowBytes), 3);
  EXPECT_EQ(Pixel(info, 10, 5)[1], 0);  // outside the channel bounds: untouched
  CloseComponent(s);
}

TEST_F(Reentry, DataProcMayCloseStopOrDisposeWhileIdling) {
  enum Action { Close, Stop, Dispose, IdleAgain, StopAndRestart };
  for (Action action : {Close, Stop, Dispose, IdleAgain, StopAndRestart}) {
    SCOPED_TRACE(action);
    SeqGrabComponent s = OpenGrabber();
    SGChannel v = NewChannel(s, VideoMediaType);
    NewChannel(s, SoundMediaType);
    Collector col;
    bool closed = false;
    col.then = [&](Collector& c, SGChannel ch) {
      // The action runs once per case, on the third of the four queued frames: sound deliveries
      // are passed over and the video count is 3 at only one video delivery. That leaves a fourth
      // frame pending, which shows whether the outer idle goes on after the action.
      if (ch != v || c.of(v).size() != 3) return;
      switch (action) {
        case Close: EXPECT_EQ(CloseComponent(s), noErr); closed = true; break;
        case Stop: EXPECT_EQ(SGStop(s), noErr); break;
        case Dispose: EXPECT_EQ(SGDisposeChannel(s, v), noErr); break;
        case IdleAgain: EXPECT_EQ(SGIdle(s), noErr); break;
        case StopAndRestart: EXPECT_EQ(SGStop(s), noErr); EXPECT_EQ(SGStartRecord(s), noErr); break;
      }
      // Whatever was done, the grabber is answered safely from inside the call.
      int32_t usage;
      SGGetChannelUsage(v, &usage);
      SGIdle(s);
    };
    Arm(s, col);
    ASSERT_EQ(SGStartRecord(s), noErr);
    pt::advance_clock(1s);
    EXPECT_EQ(closed ? noErr : SGIdle(s), noErr);
    if (action == Close) {
      // The fourth frame must not arrive once its grabber is closed. The digitizers and channels
      // are gone too, and `continue` skips the checks below, which need a live instance.
      EXPECT_EQ(col.of(v).size(), 3u);
      EXPECT_EQ(uint32_t(SGIdle(s)), badComponentInstance);
      EXPECT_EQ(pt::live("component"), 0);
      EXPECT_EQ(pt::live("channel"), 0);
      continue;
    }
    size_t n = col.of(v).size();
    // After a nested idle the outer one still delivers the fourth frame. After a stop, a disposal
    // or a restart that frame is discarded, so it never leaks into the new run.
    EXPECT_EQ(n, action == IdleAgain ? 4u : 3u);  // a nested idle delivers nothing
    pt::advance_clock(1s);
    ASSERT_EQ(SGIdle(s), noErr);
    if (action == StopAndRestart) {
      EXPECT_EQ(col.of(v).size(), 3u + 4u);  // the newest 4 of the second run
    } else if (action == Stop || action == Dispose) {
      // A disposed video channel stays silent although the grabber is still recording its sound
      // channel.
      EXPECT_EQ(col.of(v).size(), 3u);
    }
    EXPECT_EQ(CloseComponent(s), noErr);
  }
}

TEST_F(Reentry, DataProcClosingOnTheVeryFirstCall) {
  // The close happens inside the first idle that delivers anything; sanitizer builds
  // catch a use of the freed grabber or its buffers.
  SeqGrabComponent s = OpenGrabber();
  NewChannel(s, VideoMediaType);
  Collector col;
  col.then = [&](Collector&, SGChannel) { CloseComponent(s); };
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  pt::advance_clock(5s);
  EXPECT_EQ(SGIdle(s), noErr);
  // Several frames were waiting after 5 s, yet only the first is delivered. The outer SGIdle
  // returns noErr even though its grabber no longer exists, and the procedure has already done the
  // closing, so none follows here.
  EXPECT_EQ(col.got.size(), 1u);
}

TEST_F(Modes, WhatARunningGrabberRefuses) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  SGChannel a = NewChannel(s, SoundMediaType);
  ASSERT_EQ(SGStartRecord(s), noErr);
  SGChannel c;
  EXPECT_EQ(SGNewChannel(s, VideoMediaType, &c), cantDoThatInCurrentMode);
  EXPECT_EQ(SGSetDataRef(s, nullptr, 0, seqGrabDontMakeMovie), cantDoThatInCurrentMode);
  EXPECT_EQ(SGPrepare(s, 0, 1), cantDoThatInCurrentMode);
  EXPECT_EQ(SGRelease(s), cantDoThatInCurrentMode);
  EXPECT_EQ(SGSetChannelUsage(a, seqGrabRecordUsage), cantDoThatInCurrentMode);
  EXPECT_EQ(SGSetVideoCompressorType(v, FourCC("raw ")), cantDoThatInCurrentMode);
  EXPECT_EQ(SGSetMaximumRecordTime(s, 60), cantDoThatInCurrentMode);
  // The change of mode works in one direction: a recording must be stopped before a preview,
  // whereas a preview may go straight to recording, as the end of this test shows.
  EXPECT_EQ(SGStartPreview(s), cantDoThatInCurrentMode);
  // What a running grabber takes: geometry for the next frame, the data procedure, a
  // repeated start, stop.
  Rect r{0, 0, 120, 160};
  EXPECT_EQ(SGSetChannelBounds(v, &r), noErr);
  EXPECT_EQ(SGSetDataProc(s, nullptr, 0), noErr);
  EXPECT_EQ(SGStartRecord(s), noErr);
  EXPECT_EQ(SGStop(s), noErr);
  EXPECT_EQ(SGStop(s), noErr);
  EXPECT_EQ(SGPrepare(s, 1, 1), noErr);
  EXPECT_EQ(SGRelease(s), noErr);
  EXPECT_EQ(SGStartPreview(s), noErr);
  EXPECT_EQ(SGStartPreview(s), noErr);
  EXPECT_EQ(SGStartRecord(s), noErr);  // from preview to record
  CloseComponent(s);
}

TEST_F(Modes, MaximumRecordTimeEndsTheRecording) {
  SeqGrabComponent s = OpenGrabber();
  NewChannel(s, VideoMediaType);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGSetMaximumRecordTime(s, 30), noErr);  // half a second
  uint32_t ticks = 0;
  ASSERT_EQ(SGGetMaximumRecordTime(s, &ticks), noErr);
  EXPECT_EQ(ticks, 30u);
  int32_t left = 0;
  ASSERT_EQ(SGStartRecord(s), noErr);
  pt::advance_clock(200ms);
  ASSERT_EQ(SGGetTimeRemaining(s, &left), noErr);
  EXPECT_EQ(left, 18);
  Run(s, 2s);
  // The 15 frames complete by 0.5 s at the camera's 30 a second; of the 7 due by the
  // first idle at 250 ms its queue kept the newest 4.
  EXPECT_EQ(col.got.size(), 12u);
  EXPECT_EQ(pt::capture_counters().frames_dropped, 3);
  ASSERT_EQ(SGGetTimeRemaining(s, &left), noErr);
  EXPECT_EQ(left, 30);  // stopped: a new recording would have it all again
  EXPECT_EQ(SGSetMaximumRecordTime(s, 0), noErr);
  CloseComponent(s);
}

// A recording that cannot make its file (a journal of another is beside it) keeps
// none of the encoders it opened for it: each holds a thread and its pictures.
TEST_F(Modes, ARecordingThatCannotMakeItsFileKeepsNoEncoder) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  ASSERT_EQ(SGSetVideoCompressorType(v, FourCC("avc1")), noErr);
  const std::string dir = ::testing::TempDir() + "no-file-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/take.mov.journal") << "another recording's";
  FSSpec spec;
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/take.mov").c_str(), &spec), noErr);
  ASSERT_EQ(SGSetDataOutput(s, &spec, seqGrabToDisk), noErr);
  const auto before = threads();
  EXPECT_EQ(SGStartRecord(s), dupFNErr);
  EXPECT_EQ(threads(), before);
  CloseComponent(s);
  std::filesystem::remove_all(dir);
}

// A movie that cannot be finished as the grabber closes (no file may be written)
// is answered by the close, as by a stop; its journal stays for the repair.
TEST_F(Modes, ClosingAnswersAMovieThatCouldNotBeFinished) {
  const std::string dir = ::testing::TempDir() + "close-unfinished-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "CloseComponent" : "SGStop");
    SeqGrabComponent s = OpenGrabber();
    NewChannel(s, VideoMediaType);
    const std::string movie = dir + (close ? "/closed.mov" : "/stopped.mov");
    FSSpec spec;
    ASSERT_EQ(CapvoxFSSpecFromPath(movie.c_str(), &spec), noErr);
    ASSERT_EQ(SGSetDataOutput(s, &spec, seqGrabToDisk), noErr);
    ASSERT_EQ(SGStartRecord(s), noErr);
    Run(s, 1s);
    rlimit full = was;
    full.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    const ComponentResult e = close ? CloseComponent(s) : SGStop(s);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
    EXPECT_NE(e, noErr);
    EXPECT_TRUE(std::filesystem::exists(movie + ".journal"));
    if (!close) CloseComponent(s);
  }
  signal(SIGXFSZ, SIG_DFL);
  std::filesystem::remove_all(dir);
}

// The frames a stop takes into the movie that find no room are answered by the stop,
// as an idle answers them; the movie is finished with what it holds and plays.
TEST_F(Modes, AStopAnswersTheLastFramesThatFoundNoRoom) {
  const std::string dir = ::testing::TempDir() + "stop-full-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  SeqGrabComponent s = OpenGrabber();
  NewChannel(s, VideoMediaType);
  FSSpec spec;
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/take.mov").c_str(), &spec), noErr);
  ASSERT_EQ(SGSetDataOutput(s, &spec, seqGrabToDisk), noErr);
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 1s);
  pt::set_storage_space(0);
  pt::advance_clock(200ms);  // three frames due, taken by the stop
  EXPECT_EQ(SGStop(s), dskFulErr);
  pt::set_storage_space(-1);
  Movie m = SGGetMovie(s);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetMovieDuration(m), GetMovieTimeScale(m));  // the second before
  EXPECT_FALSE(std::filesystem::exists(dir + "/take.mov.journal"));
  CloseComponent(s);
  std::filesystem::remove_all(dir);
}

TEST_F(Modes, StorageSpaceInBothWidths) {
  SeqGrabComponent s = OpenGrabber();
  struct Case {
    int64_t space;
    uint32_t narrow;
  } cases[] = {{3000000000LL, 3000000000u}, {5000000000LL, 0xFFFFFFFFu}, {0, 0}};
  for (auto [space, narrow] : cases) {
    pt::set_storage_space(space);
    // Starting from 1 makes the zero case meaningful, since an output left unwritten would fail
    // it.
    uint32_t n = 1;
    int64_t wide = 1;
    ASSERT_EQ(SGGetStorageSpaceRemaining(s, &n), noErr);
    ASSERT_EQ(SGGetStorageSpaceRemaining64(s, &wide), noErr);
    // The 32-bit result saturates and does not wrap: 5000000000 exceeds 4294967295 and gives
    // 0xFFFFFFFF, while 3000000000 still fits because the value is unsigned.
    EXPECT_EQ(n, narrow);
    EXPECT_EQ(wide, space);
  }
  // Without a limit, time remaining is the space at the channels' data rate.
  SGChannel a = NewChannel(s, SoundMediaType);
  ASSERT_EQ(SGSetChannelUsage(a, seqGrabRecordUsage), noErr);
  // Ticks are space * 60 / 88200, rounded down: 882000 bytes last 10 s or 600 ticks, 100000 give
  // 68.03 and so 68, and 1000 give 0.68 and so 0.
  for (auto [space, ticks] : {std::pair{88200 * 10, 600}, {100000, 68}, {1000, 0}}) {
    pt::set_storage_space(space);
    int32_t left = -1;
    ASSERT_EQ(SGGetTimeRemaining(s, &left), noErr);
    EXPECT_EQ(left, ticks) << space;  // in ticks, not whole seconds
  }
  pt::set_storage_space(-1);  // the real file system
  int64_t wide = -1;
  ASSERT_EQ(SGGetStorageSpaceRemaining64(s, &wide), noErr);
  EXPECT_GT(wide, 0);
  EXPECT_EQ(SGGetStorageSpaceRemaining64(s, nullptr), paramErr);
  CloseComponent(s);
}

TEST_F(Channels, ValuesReadBackAndBadValuesAreRefused) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  SGChannel a = NewChannel(s, SoundMediaType);
  const auto kWrongKind = ComponentResult(badComponentSelector);

  // {set, get}: a value that is kept, and values that are refused with their code.
  struct IntCase {
    const char* name;
    SGChannel c;
    ComponentResult (*set)(SGChannel, int32_t);
    ComponentResult (*get)(SGChannel, int32_t*);
    int32_t initial, good;
    std::vector<std::pair<int32_t, ComponentResult>> bad;
  };
  IntCase ints[] = {
      {"usage", v, SGSetChannelUsage, SGGetChannelUsage, 3, 1, {}},
      {"play flags", a, SGSetChannelPlayFlags, SGGetChannelPlayFlags, 0, 7, {}},
      {"data rate", v, SGChannelSetRequestedDataRate, SGChannelGetRequestedDataRate, 0, 100000, {{-1, paramErr}}},
      {"max frames", v, SGSetChannelMaxFrames, SGGetChannelMaxFrames, -1, 100, {{-2, paramErr}}},
      {"frame rate", v, [](SGChannel c, int32_t x) { return SGSetFrameRate(c, x); },
       [](SGChannel c, int32_t* x) { return SGGetFrameRate(c, x); }, 30 << 16, 1964113, {{-65536, paramErr}}},
      {"volume", a, [](SGChannel c, int32_t x) { return SGSetChannelVolume(c, int16_t(x)); },
       [](SGChannel c, int32_t* x) {
         int16_t s16 = 0;
         auto e = SGGetChannelVolume(c, x ? &s16 : nullptr);
         if (x) *x = s16;
         return e;
       },
       0x100, 16, {}},
  };
  for (auto& t : ints) {
    SCOPED_TRACE(t.name);
    int32_t x = 12345;
    ASSERT_EQ(t.get(t.c, &x), noErr);
    EXPECT_EQ(x, t.initial);
    ASSERT_EQ(t.set(t.c, t.good), noErr);
    for (auto [value, code] : t.bad) EXPECT_EQ(t.set(t.c, value), code);
    ASSERT_EQ(t.get(t.c, &x), noErr);
    EXPECT_EQ(x, t.good);
    EXPECT_EQ(t.get(t.c, nullptr), paramErr);
  }
  // Calls of the other kind of channel.
  int16_t vol;
  Fixed fr;
  Rect r;
  EXPECT_EQ(SGGetChannelVolume(v, &vol), kWrongKind);
  EXPECT_EQ(SGGetFrameRate(a, &fr), kWrongKind);
  EXPECT_EQ(SGGetVideoRect(a, &r), kWrongKind);
  EXPECT_EQ(SGSetVideoCompressorType(a, FourCC("jpeg")), kWrongKind);
  EXPECT_EQ(SGGetVideoDigitizerComponent(a), 0u);

  // Geometry: source bounds from the device, video rectangle within them.
  Rect src;
  ASSERT_EQ(SGGetSrcVideoBounds(v, &src), noErr);
  EXPECT_TRUE((src == Rect{0, 0, 480, 640}));
  ASSERT_EQ(SGGetVideoRect(v, &r), noErr);
  EXPECT_TRUE(r == src);
  ASSERT_EQ(SGGetChannelBounds(v, &r), noErr);
  EXPECT_TRUE((r == Rect{0, 0, 240, 320}));
  for (Rect bad : {Rect{-1, 0, 100, 100}, Rect{0, 0, 481, 640}, Rect{0, 0, 100, 641}, Rect{10, 10, 10, 20}}) {
    EXPECT_EQ(SGSetVideoRect(v, &bad), paramErr);
  }
  for (Rect bad : {Rect{0, 0, 0, 100}, Rect{0, 100, 50, 50}, Rect{0, 0, 5000, 100}}) {
    EXPECT_EQ(SGSetChannelBounds(v, &bad), paramErr);
  }
  EXPECT_EQ(SGSetVideoRect(v, nullptr), paramErr);
  Rect rect{20, 10, 260, 330};
  ASSERT_EQ(SGSetVideoRect(v, &rect), noErr);
  ASSERT_EQ(SGGetVideoRect(v, &r), noErr);
  EXPECT_TRUE(r == rect);
  // The log holds the rectangles passed, refused ones too: top, left, bottom, right.
  EXPECT_EQ(pt::calls_of("SGSetVideoRect").back().values, (std::vector<int64_t>{v, 20, 10, 260, 330}));
  EXPECT_EQ(pt::calls_of("SGSetChannelBounds").back().values, (std::vector<int64_t>{v, 0, 0, 5000, 100}));

  // Compressor and the sample description it gives.
  OSType type = 0;
  ASSERT_EQ(SGGetVideoCompressorType(v, &type), noErr);
  EXPECT_EQ(type, FourCC("jpeg"));
  EXPECT_EQ(SGSetVideoCompressorType(v, FourCC("mp4v")), noCodecErr);
  ASSERT_EQ(SGSetVideoCompressorType(v, FourCC("2vuy")), noErr);
  Rect bounds{0, 0, 120, 160};
  ASSERT_EQ(SGSetChannelBounds(v, &bounds), noErr);
  ImageDescription d = Description(v);
  EXPECT_EQ(d.cType, FourCC("2vuy"));
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 120);
  EXPECT_EQ(SGGetChannelSampleDescription(v, nullptr), nilHandleErr);

  Handle h = NewHandle(0);
  ASSERT_EQ(SGGetChannelSampleDescription(a, h), noErr);
  SoundDescription sd;
  ASSERT_EQ(GetHandleSize(h), Size(sizeof sd));
  std::memcpy(&sd, *h, sizeof sd);
  EXPECT_EQ(sd.numChannels, 1);
  EXPECT_EQ(sd.sampleSize, 16);
  EXPECT_EQ(sd.sampleRate, 44100u << 16);
  DisposeHandle(h);

  // Additional sound rates (unsigned 16.16, so 44100 and 48000 Hz fit): a copy is kept,
  // and handed back as a new handle.
  const uint32_t rates[] = {0x1F400000, 0x2B110000, 0x3E800000, 0x56220000, 0x7D000000, 44100u << 16, 48000u << 16};
  Handle in = NewHandle(sizeof rates);
  std::memcpy(*in, rates, sizeof rates);
  ASSERT_EQ(SGSetAdditionalSoundRates(a, in), noErr);
  DisposeHandle(in);
  Handle out = nullptr;
  ASSERT_EQ(SGGetAdditionalSoundRates(a, &out), noErr);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(GetHandleSize(out), Size(sizeof rates));
  EXPECT_EQ(std::memcmp(*out, rates, sizeof rates), 0);
  DisposeHandle(out);
  Handle odd = NewHandle(6), zero = NewHandleClear(8);
  EXPECT_EQ(SGSetAdditionalSoundRates(a, odd), paramErr);
  EXPECT_EQ(SGSetAdditionalSoundRates(a, zero), paramErr);
  DisposeHandle(odd);
  DisposeHandle(zero);
  ASSERT_EQ(SGSetAdditionalSoundRates(a, nullptr), noErr);
  ASSERT_EQ(SGGetAdditionalSoundRates(a, &out), noErr);
  EXPECT_EQ(out, nullptr);

  // Channels are listed from index 1.
  SGChannel got = 0;
  OSType kind = 0;
  ASSERT_EQ(SGGetIndChannel(s, 2, &got, &kind), noErr);
  EXPECT_EQ(got, a);
  EXPECT_EQ(kind, SoundMediaType);
  EXPECT_EQ(SGGetIndChannel(s, 3, &got, &kind), paramErr);
  EXPECT_EQ(SGGetIndChannel(s, 0, &got, &kind), paramErr);
  ASSERT_EQ(SGDisposeChannel(s, v), noErr);
  EXPECT_EQ(SGDisposeChannel(s, v), badSGChannel);
  ASSERT_EQ(SGGetIndChannel(s, 1, &got, &kind), noErr);
  EXPECT_EQ(got, a);
  CloseComponent(s);
}

TEST_F(Channels, GeometryShapesWhatIsDelivered) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  ASSERT_EQ(SGSetVideoCompressorType(v, FourCC("raw ")), noErr);
  Rect bounds{0, 0, 100, 200};
  ASSERT_EQ(SGSetChannelBounds(v, &bounds), noErr);
  // The left half of the source, 320x480, into 200x100 keeps its aspect: 66x100 in the
  // middle (an even width at an even place), bars 0 to 3 across it, black at the sides.
  Rect left{0, 0, 480, 320};
  ASSERT_EQ(SGSetVideoRect(v, &left), noErr);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 50ms);  // the first frame, complete at 1/30 s
  ASSERT_EQ(col.got.size(), 1u);
  ASSERT_EQ(col.got[0].data.size(), 200u * 100 * 4);
  std::vector<uint8_t> expect;
  pt::render_test_pattern(0, 1, 640, 480, {}, expect);
  const uint8_t* frame = col.got[0].data.data();
  for (int bar = 0; bar < 4; ++bar) {
    int x = 66 + (2 * bar + 1) * 66 / 8, y = 30;
    int sx = (2 * bar + 1) * 640 / 16, sy = 30 * 480 / 100;
    EXPECT_LE(ColourDistance(frame + (y * 200 + x) * 4, &expect[(size_t(sy) * 640 + sx) * 4]), 2) << bar;
  }
  const uint8_t black[4] = {0xFF, 0, 0, 0};
  for (int x : {0, 65, 132, 199}) EXPECT_EQ(std::memcmp(frame + (30 * 200 + x) * 4, black, 4), 0) << x;
  CloseComponent(s);
}

// The first frame of a run from a synthetic camera of sw x sh, in "raw " at the bounds:
// fitted as `fit` says (-1: the channel's default), from the part `rect` of the
// picture (empty: all of it).
std::vector<uint8_t> FittedFrame(int sw, int sh, Rect bounds, int32_t fit, Rect rect = {}) {
  pt::VideoDeviceSpec cam;
  cam.name = "Camera";
  cam.inputs = {"Bars"};
  cam.width = sw, cam.height = sh;
  pt::set_video_devices({cam});
  ComponentDescription d{SeqGrabComponentType, 0, kAppleManufacturer, 0, 0};
  SeqGrabComponent s = OpenComponent(FindNextComponent(0, &d));
  EXPECT_EQ(SGInitialize(s), noErr);
  SGChannel v = 0;
  EXPECT_EQ(SGNewChannel(s, VideoMediaType, &v), noErr);
  EXPECT_EQ(SGSetVideoCompressorType(v, FourCC("raw ")), noErr);
  EXPECT_EQ(SGSetChannelBounds(v, &bounds), noErr);
  if (fit >= 0) { EXPECT_EQ(CapvoxSetChannelFit(v, fit), noErr); }
  if (rect.right > rect.left) { EXPECT_EQ(SGSetVideoRect(v, &rect), noErr); }
  Collector col;
  EXPECT_EQ(SGSetDataProc(s, Collect, reinterpret_cast<intptr_t>(&col)), noErr);
  EXPECT_EQ(SGSetDataRef(s, nullptr, 0, seqGrabDontMakeMovie), noErr);
  EXPECT_EQ(SGStartRecord(s), noErr);
  for (int i = 0; i < 10 && col.got.empty(); ++i) {
    pt::advance_clock(50ms);
    EXPECT_EQ(SGIdle(s), noErr);
  }
  CloseComponent(s);
  if (col.got.empty()) return {};
  return col.got[0].data;
}

// Rows [top, bottom) and columns [left, right) of a frame `width` pixels wide.
std::vector<uint8_t> Cut(const std::vector<uint8_t>& frame, int width, Rect r) {
  std::vector<uint8_t> out;
  for (int y = r.top; y < r.bottom; ++y)
    out.insert(out.end(), frame.begin() + (size_t(y) * width + r.left) * 4, frame.begin() + (size_t(y) * width + r.right) * 4);
  return out;
}

// Every pixel of the frame outside `picture` is opaque black.
bool BlackAround(const std::vector<uint8_t>& frame, int width, int height, Rect picture) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (y >= picture.top && y < picture.bottom && x >= picture.left && x < picture.right) continue;
      const uint8_t* p = &frame[(size_t(y) * width + x) * 4];
      if (p[0] != 0xFF || p[1] || p[2] || p[3]) return false;
    }
  return true;
}

// A picture of another aspect than the bounds keeps it: by default whole, centred,
// with black bars; cropped to its middle; or stretched. The picture inside the bars is
// the frame the same picture gives at that size, and a cropped one the frame its
// middle rectangle gives, byte for byte. Bounds of the picture's own aspect get the
// same frame whatever the fit.
TEST_F(Channels, APictureOfAnotherAspectIsFittedAsAsked) {
  struct Case {
    const char* what;
    int sw, sh;
    Rect bounds;
    int32_t fit;
    Rect picture;  // where the picture lands in the bounds
    Rect from;     // the part of the source it is
  };
  const Case cases[] = {
      {"16:9 into 4:3, bars top and bottom", 640, 360, {0, 0, 480, 640}, -1, {60, 0, 420, 640}, {0, 0, 360, 640}},
      {"16:9 into 4:3, smaller", 1280, 720, {0, 0, 240, 320}, kCapvoxFitBars, {30, 0, 210, 320}, {0, 0, 720, 1280}},
      {"4:3 into 16:9, side bars", 480, 360, {0, 0, 360, 640}, -1, {0, 80, 360, 560}, {0, 0, 360, 480}},
      {"4:3 into 16:9, larger", 640, 480, {0, 0, 720, 1280}, kCapvoxFitBars, {0, 160, 720, 1120}, {0, 0, 480, 640}},
      {"16:9 into 4:3, cropped", 640, 360, {0, 0, 480, 640}, kCapvoxFitCrop, {0, 0, 480, 640}, {0, 80, 360, 560}},
      {"4:3 into 16:9, cropped", 640, 480, {0, 0, 360, 640}, kCapvoxFitCrop, {0, 0, 360, 640}, {60, 0, 420, 640}},
      {"16:9 into 4:3, stretched", 640, 360, {0, 0, 480, 640}, kCapvoxFitStretch, {0, 0, 480, 640}, {0, 0, 360, 640}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int bw = c.bounds.right, bh = c.bounds.bottom;
    const std::vector<uint8_t> got = FittedFrame(c.sw, c.sh, c.bounds, c.fit);
    ASSERT_EQ(got.size(), size_t(bw) * bh * 4);
    EXPECT_TRUE(BlackAround(got, bw, bh, c.picture));
    const int pw = c.picture.right - c.picture.left, ph = c.picture.bottom - c.picture.top;
    const bool whole = c.from == Rect{0, 0, int16_t(c.sh), int16_t(c.sw)};
    const std::vector<uint8_t> want =
        FittedFrame(c.sw, c.sh, {0, 0, int16_t(ph), int16_t(pw)}, kCapvoxFitStretch, whole ? Rect{} : c.from);
    EXPECT_TRUE(Cut(got, bw, c.picture) == want);
  }
  // Stretched, the top rows hold picture.
  const std::vector<uint8_t> stretched = FittedFrame(640, 360, {0, 0, 480, 640}, kCapvoxFitStretch);
  EXPECT_FALSE(BlackAround(stretched, 640, 480, {10, 0, 480, 640}));
  const std::vector<uint8_t> same = FittedFrame(640, 360, {0, 0, 180, 320}, kCapvoxFitStretch);
  ASSERT_EQ(same.size(), 320u * 180 * 4);
  EXPECT_TRUE(FittedFrame(640, 360, {0, 0, 180, 320}, -1) == same);
  EXPECT_TRUE(FittedFrame(640, 360, {0, 0, 180, 320}, kCapvoxFitCrop) == same);
}

// Where a picture lands in bounds of another shape: centred, at even places and of even
// sides where the bounds' are (so 4:2:0 chroma never straddles a bar's edge), at least
// one row; nearly equal shapes get no bar a pixel wide.
TEST(Fit, PlacesThePictureByItsAspect) {
  namespace cap = capvox::platform::capture;
  struct Case {
    int32_t fit;
    int vw, vh, bw, bh;
    Rect from, to;
  } cases[] = {
      {kCapvoxFitBars, 640, 360, 640, 480, {0, 0, 360, 640}, {60, 0, 420, 640}},
      {kCapvoxFitBars, 1920, 1080, 854, 480, {0, 0, 1080, 1920}, {0, 0, 480, 854}},
      {kCapvoxFitBars, 640, 480, 853, 480, {0, 0, 480, 640}, {0, 106, 480, 746}},
      {kCapvoxFitBars, 640, 360, 640, 481, {0, 0, 360, 640}, {60, 0, 420, 640}},
      {kCapvoxFitBars, 1280, 720, 720, 576, {0, 0, 720, 1280}, {84, 0, 490, 720}},
      {kCapvoxFitBars, 100, 100, 640, 480, {0, 0, 100, 100}, {0, 80, 480, 560}},
      {kCapvoxFitBars, 4000, 10, 16, 16, {0, 0, 10, 4000}, {6, 0, 7, 16}},
      {kCapvoxFitCrop, 640, 360, 640, 480, {0, 80, 360, 560}, {0, 0, 480, 640}},
      {kCapvoxFitCrop, 1920, 1080, 640, 480, {0, 240, 1080, 1680}, {0, 0, 480, 640}},
      {kCapvoxFitCrop, 640, 480, 640, 360, {60, 0, 420, 640}, {0, 0, 360, 640}},
      {kCapvoxFitStretch, 640, 360, 640, 480, {0, 0, 360, 640}, {0, 0, 480, 640}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fit << ": " << c.vw << "x" << c.vh << " into " << c.bw << "x" << c.bh);
    const cap::FitPlacement p = cap::fit_picture(c.fit, c.vw, c.vh, c.bw, c.bh);
    EXPECT_TRUE(p.from == c.from) << p.from.top << " " << p.from.left << " " << p.from.bottom << " " << p.from.right;
    EXPECT_TRUE(p.to == c.to) << p.to.top << " " << p.to.left << " " << p.to.bottom << " " << p.to.right;
  }
}

TEST_F(Channels, TheFitIsTheVideoChannelsAndTakesThreeValues) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType), a = NewChannel(s, SoundMediaType);
  int32_t fit = -1;
  ASSERT_EQ(CapvoxGetChannelFit(v, &fit), noErr);
  EXPECT_EQ(fit, kCapvoxFitBars);
  for (int32_t bad : {-1, 3}) EXPECT_EQ(CapvoxSetChannelFit(v, bad), paramErr) << bad;
  EXPECT_EQ(CapvoxGetChannelFit(v, nullptr), paramErr);
  ASSERT_EQ(CapvoxSetChannelFit(v, kCapvoxFitCrop), noErr);
  ASSERT_EQ(CapvoxGetChannelFit(v, &fit), noErr);
  EXPECT_EQ(fit, kCapvoxFitCrop);
  EXPECT_EQ(CapvoxSetChannelFit(a, kCapvoxFitCrop), ComponentResult(badComponentSelector));
  EXPECT_EQ(CapvoxSetChannelFit(0, kCapvoxFitCrop), badSGChannel);
  CloseComponent(s);
}

TEST_F(Channels, RequestedDataRateLowersJpegSize) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 200ms);
  size_t free = col.got.back().data.size();
  ASSERT_EQ(SGStop(s), noErr);
  ASSERT_EQ(SGChannelSetRequestedDataRate(v, int32_t(free * 30 / 3)), noErr);  // a third, at 30 a second
  col.got.clear();
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 2s);
  EXPECT_LT(col.got.back().data.size(), free);
  int32_t rate = 0;
  ASSERT_EQ(SGGetDataRate(v, &rate), noErr);
  EXPECT_EQ(rate, int32_t(col.got.back().data.size() * 30));
  CloseComponent(s);
}

}  // namespace

namespace {
struct Watched {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<SGChannel> channels;
  OSType codec = 0;
  int16_t width = 0, height = 0;
  size_t delivered_before = 0;  // data procedure calls before the last watch
  Collector* col = nullptr;
};
void WatchFrame(SGChannel c, const uint8_t* data, int32_t size, OSType codec, int16_t width, int16_t height,
                TimeValue, void* refCon) {
  auto* w = static_cast<Watched*>(refCon);
  w->frames.emplace_back(data, data + size);
  w->channels.push_back(c);
  w->codec = codec;
  w->width = width;
  w->height = height;
  w->delivered_before = w->col->got.size();
}
}  // namespace

// A host program sees each frame the data procedure gets, just before it, as it is
// compressed; not once it stops watching, and never a sound channel's.
TEST_F(Delivery_, AFrameWatcherSeesWhatTheDataProcedureGetsJustBefore) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  SGChannel a = NewChannel(s, SoundMediaType);
  Collector col;
  Watched w;
  w.col = &col;
  EXPECT_EQ(CapvoxSetChannelFrameWatcher(a, &WatchFrame, &w), ComponentResult(badComponentSelector));
  EXPECT_EQ(CapvoxSetChannelFrameWatcher(0, &WatchFrame, &w), badSGChannel);
  ASSERT_EQ(CapvoxSetChannelFrameWatcher(v, &WatchFrame, &w), noErr);
  Arm(s, col);
  ASSERT_EQ(SGStartPreview(s), noErr);
  Run(s, 1s);
  const auto video = col.of(v);
  ASSERT_EQ(w.frames.size(), video.size());
  ASSERT_GE(video.size(), 14u);
  for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(w.frames[i], video[i].data) << "frame " << i;
  EXPECT_EQ(w.codec, FourCC("jpeg"));
  EXPECT_EQ(w.width, 320);
  EXPECT_EQ(w.height, 240);
  EXPECT_EQ(w.channels.back(), v);
  EXPECT_LT(w.delivered_before, col.got.size()) << "watched before the data procedure had it";

  ASSERT_EQ(CapvoxSetChannelFrameWatcher(v, nullptr, &w), noErr);
  Run(s, 500ms);
  EXPECT_EQ(w.frames.size(), video.size());
  EXPECT_GT(col.of(v).size(), video.size());
  CloseComponent(s);
}
