// Sound and picture on one clock: the synthetic devices' sync markers, and a
// microphone whose own clock runs fast or slow, kept to the capture clock.
#include "fixture.h"

#include <platform/settings.h>

#include <cmath>
#include <cstdlib>

namespace {

constexpr int kRate = 44100;

struct Markers {
  std::vector<double> flashes;  // start of each white frame, seconds
  std::vector<double> beeps;    // first sample of each tone, seconds
};

// Collects marker times from what the data procedure receives: raw frames of the
// camera (bytes A, R, G, B) and 16-bit blocks of the microphone.
struct MarkerCollector {
  SGChannel video = 0, sound = 0;
  double frame_seconds = 0;  // a frame's duration at the video channel's rate
  bool tone = false;
  int64_t quiet = kRate;  // samples since the last loud one
  Markers m;
};

OSErr CollectMarkers(SGChannel c, Ptr p, int32_t len, int32_t*, intptr_t, TimeValue t, int16_t, intptr_t ref) {
  auto& mc = *reinterpret_cast<MarkerCollector*>(ref);
  const auto* d = reinterpret_cast<const uint8_t*>(p);
  if (c == mc.video) {
    // Frame times are those of their ends; a white frame marks the second it begins.
    if (len >= 4 && d[1] >= 235) mc.m.flashes.push_back(t / 600.0 - mc.frame_seconds);
  } else if (c == mc.sound) {
    for (int32_t i = 0; i + 1 < len; i += 2) {
      int16_t x;
      std::memcpy(&x, d + i, 2);
      if (std::abs(int(x)) > 1000) {
        if (!mc.tone && mc.quiet > kRate / 2) mc.m.beeps.push_back(double(t + i / 2) / kRate);
        mc.tone = true;
        mc.quiet = 0;
      } else if (++mc.quiet > kRate / 100) {
        mc.tone = false;
      }
    }
  }
  return noErr;
}

// Each flash paired with the nearest beep: the worst distance over the run, and the
// distance at its end.
std::pair<double, double> Offsets(const Markers& m) {
  double worst = 0, last = 0;
  for (double f : m.flashes) {
    double best = 1e9;
    for (double b : m.beeps)
      if (std::abs(b - f) < std::abs(best)) best = b - f;
    worst = std::max(worst, std::abs(best));
    last = best;
  }
  return {worst, last};
}

class SyncTest : public CaptureTest {
 protected:
  // A grabber of both devices on their marker inputs, the microphone `ppm` off.
  SeqGrabComponent Open(double ppm) {
    pt::set_call_log(false);  // an hour of calls would only fill it
    pt::set_video_devices({{"Marker camera", 0, {"Colour bars", pt::kSyncMarkerInput}, 1, 32, 24, 30.0}});
    pt::SoundDeviceSpec mic{"Marker microphone", 0, {"Tone", pt::kSyncMarkerInput}, 1, kRate};
    mic.rate_error_ppm = ppm;
    pt::set_sound_devices({mic});
    SeqGrabComponent s = OpenGrabber();
    Collect(NewChannel(s, VideoMediaType), NewChannel(s, SoundMediaType));
    Rect r{0, 0, 24, 32};
    EXPECT_EQ(SGSetChannelBounds(mc_.video, &r), noErr);
    EXPECT_EQ(SGSetVideoCompressorType(mc_.video, FourCC("raw ")), noErr);
    EXPECT_EQ(SGSetSoundRecordChunkSize(mc_.sound, 0x8000), noErr);  // half a second
    EXPECT_EQ(SGSetDataRef(s, nullptr, 0, seqGrabDontMakeMovie), noErr);
    return s;
  }
  // Records for `ticks` idles a tenth of a second apart.
  void RecordFor(SeqGrabComponent s, int ticks) {
    EXPECT_EQ(SGStartRecord(s), noErr);
    for (int i = 0; i < ticks; ++i) {
      pt::advance_clock(100ms);
      EXPECT_EQ(SGIdle(s), noErr);
    }
    EXPECT_EQ(SGStop(s), noErr);
  }
  // Both devices' markers over `seconds` of the virtual clock.
  Markers Record(double ppm, int seconds) {
    SeqGrabComponent s = Open(ppm);
    EXPECT_EQ(SGSetDataProc(s, CollectMarkers, reinterpret_cast<intptr_t>(&mc_)), noErr);
    RecordFor(s, seconds * 10);
    CloseComponent(s);
    return mc_.m;
  }
  // The markers of these channels are collected, a frame's time its end's at the video
  // channel's rate.
  void Collect(SGChannel video, SGChannel sound) {
    mc_.video = video, mc_.sound = sound;
    Fixed rate = 0;
    EXPECT_EQ(SGGetFrameRate(video, &rate), noErr);
    EXPECT_EQ(rate, 30 << 16);  // the camera's
    mc_.frame_seconds = 65536.0 / rate;
  }
  MarkerCollector mc_;
};

TEST_F(SyncTest, MarkersOfBothDevicesMeetEachSecond) {
  Markers m = Record(0, 10);
  ASSERT_EQ(m.flashes.size(), 10u);
  ASSERT_GE(m.beeps.size(), 10u);
  for (size_t i = 0; i < m.flashes.size(); ++i) EXPECT_NEAR(m.flashes[i], double(i), 1e-9) << i;
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(m.beeps[i], double(i), 1.5 / kRate) << i;
}

// A microphone 100 ppm off drifts 0.36 s from the picture in an hour unless its rate
// is measured and its samples resampled to the capture clock. One hour each way.
class DriftTest : public SyncTest, public ::testing::WithParamInterface<double> {};

TEST_P(DriftTest, AMicrophoneOffByAHundredPpmStaysWithThePictureForAnHour) {
  Markers m = Record(GetParam(), 3600);
  ASSERT_GE(m.flashes.size(), 3599u);
  ASSERT_GE(m.beeps.size(), 3599u);
  auto [worst, last] = Offsets(m);
  EXPECT_LT(std::abs(last), 1.0 / 15);
  EXPECT_LT(worst, 1.0 / 15);
  // The sound track holds the capture clock's count of samples, not the device's.
  EXPECT_NEAR(m.beeps.back(), m.flashes.back(), 0.01);
  std::printf("%+.0f ppm: worst offset %.2f ms, at the end %.2f ms\n", GetParam(), worst * 1e3, last * 1e3);
}

INSTANTIATE_TEST_SUITE_P(FastAndSlow, DriftTest, ::testing::Values(100.0, -100.0));

// A run placed on the clock points of the run before would carry that run's start into
// its own: one stopped before its first block was taken (a settings change restarts a
// run at once) must leave the next to measure its microphone afresh.
TEST_F(SyncTest, ARunAfterOneStoppedEarlyMeasuresItsMicrophoneAfresh) {
  SeqGrabComponent s = Open(100);
  RecordFor(s, 2);
  pt::advance_clock(7s);
  ASSERT_EQ(SGSetDataProc(s, CollectMarkers, reinterpret_cast<intptr_t>(&mc_)), noErr);
  RecordFor(s, 200);
  CloseComponent(s);
  ASSERT_GE(mc_.m.flashes.size(), 19u);
  ASSERT_GE(mc_.m.beeps.size(), 19u);
  // As in a first run: 1.0 ms at worst, the ten seconds at the nominal rate before the
  // rate is known. On the last run's points it was 1.1 s.
  EXPECT_LT(Offsets(mc_.m).first, 0.002);
}

}  // namespace
