// Soak: an hour of capture on the virtual clock, with resident memory and every live
// count sampled each minute; after the first minute nothing may grow.
#include "grabber/host_fixture.h"
#include "movie/probe.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace grabber_test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kMinutes = 10;  // the sanitizers run it some five times slower
#else
constexpr int kMinutes = 60;
#endif
constexpr int kFps = 30;
constexpr int64_t kSegmentBytes = 20 << 20;
// The movie resource written at Stop needs every sample's size, place and time: at 30
// frames and 10 sound blocks a second, some 40 table entries of a few bytes each.
constexpr int64_t kSampleTableBytesPerMinute = 40 * 60 * 32;

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

struct Sample {
  int64_t rss;
  int64_t host_objects;
  std::map<std::string, int64_t> live;
};

class Soak : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // A small camera: the hour is about what stays alive, not about decoding speed;
    // telephone-rate sound.
    pt::set_video_devices({{"Soak camera", 0, {"Colour bars"}, 0, 160, 120, double(kFps)}});
    pt::set_sound_devices({{"Soak microphone", 0, {"Tone"}, 0, 8000}});
    // The call log would grow with every call of the hour.
    pt::set_call_log(false);
  }

  // 30 frames a second: the channel's own rate is lower.
  void SetRate(const Object& g) {
    const REALclassDefinition* def = rt->definition("CapvoxKTZ");
    for (uintptr_t i = 0; i < def->propertyCount; ++i)
      if (std::string(def->properties[i].name) == "FrameRate") {
        rt->set(g, "FrameRate", double(kFps));
        ASSERT_EQ(LastError(g), 0);
        return;
      }
    ASSERT_EQ(SGSetFrameRate(SGChannel(uint32_t(Int(g, "VideoChannelHandle"))), Fixed(kFps << 16)), noErr);
  }

  Sample Take() { return {ResidentBytes(), ht::live_total(*rt), pt::live_all()}; }

  // Runs the hour and checks each minute's sample against the first; `per_minute`
  // bytes of growth a minute are allowed (what a recording must keep for its movie).
  std::vector<Sample> RunAndWatch(const char* what, [[maybe_unused]] int64_t per_minute = 0) {
    std::vector<Sample> samples;
    for (int m = 0; m < kMinutes; ++m) {
      rt->run_for(std::chrono::minutes(1));
      samples.push_back(Take());
    }
    const Sample& first = samples.front();
    int64_t most = first.rss, steepest = 0;
    for (size_t m = 1; m < samples.size(); ++m) {
      SCOPED_TRACE(testing::Message() << "minute " << m + 1);
      EXPECT_EQ(samples[m].host_objects, first.host_objects);
      EXPECT_EQ(samples[m].live, first.live);
      most = std::max(most, samples[m].rss);
      steepest = std::max(steepest, (samples[m].rss - first.rss) / int64_t(m));
    }
#if !defined(__SANITIZE_ADDRESS__)
    // The allocator may settle a little; a leak of even 40 bytes a frame would show
    // as 4 MiB over the hour.
    EXPECT_LT(most - first.rss, (1 << 20) + per_minute * (kMinutes - 1)) << "resident memory grew";
#endif
    std::printf("%s: resident %lld KiB after minute 1, at most %lld KiB, %lld KiB at minute %d; "
                "host objects %lld; live",
                what, static_cast<long long>(first.rss >> 10), static_cast<long long>(most >> 10),
                static_cast<long long>(samples.back().rss >> 10), kMinutes,
                static_cast<long long>(first.host_objects));
    for (const auto& [kind, n] : first.live) std::printf(" %s %lld", kind.c_str(), static_cast<long long>(n));
    std::printf("; growth at most %lld bytes a minute\n", static_cast<long long>(steepest));
    return samples;
  }
};

TEST_F(Soak, AnHourOfPreviewWithEveryFrameReadStaysFlat) {
  Load();
  Object g = VideoGrabber(160, 120);
  SetRate(g);
  int64_t frames = 0, pictures = 0;
  REALobject self = g.get();
  rt->on_event(g, "NewFrame", [&] {
    ++frames;
    Value v = rt->get(Object::retain(self), "CurrentFrame");
    if (auto* pic = std::get_if<Object>(&v); pic && *pic) ++pictures;
  });
  Call(g, "StartPreview");
  ASSERT_EQ(LastError(g), 0);
  RunAndWatch("preview");
  // Every frame of the hour arrived and was read as a picture.
  EXPECT_GE(frames, int64_t{kMinutes} * 60 * kFps - 1);
  EXPECT_LE(frames, int64_t{kMinutes} * 60 * kFps);
  EXPECT_EQ(pictures, frames);
  EXPECT_EQ(pt::capture_counters().data_proc_errors, 0);
  std::printf("preview: %lld frames in %d virtual minutes, %.3f fps on average\n", static_cast<long long>(frames),
              kMinutes, Double(g, "AverageFPS"));
  Call(g, "Stop");
  Call(g, "Close");
}

TEST_F(Soak, AnHourOfRecordingThroughAChainOfOutputsStaysFlatAndPlaysThrough) {
  // Small frames keep an hour of recording near 230 MB.
  pt::set_video_devices({{"Soak camera", 0, {"Colour bars"}, 0, 80, 60, double(kFps)}});
  Load();
  Object g = VideoGrabber(0);
  Call(g, "InitSound");
  ASSERT_EQ(LastError(g), 0);
  SetRate(g);
  Call(g, "SetVideoChannelSize", {0, 0, 80, 60});
  ASSERT_EQ(LastError(g), 0);
  movie_test::TempDir dir;
  // Room for the hour in the chain, and a segment change every few minutes.
  constexpr int kOutputs = 16;
  std::vector<Object> outs;
  for (int i = 0; i < kOutputs; ++i) {
    Value v = Call(g, "NewOutput", {rt->folder_item(dir / ("part" + std::to_string(i) + ".mov")), 0});
    ASSERT_TRUE(std::holds_alternative<Object>(v));
    outs.push_back(std::get<Object>(v));
    rt->set(outs.back(), "MaximumSegmentSize", double(kSegmentBytes));
    if (i) rt->set(outs[size_t(i - 1)], "NextOutput", outs.back());
    ASSERT_EQ(LastError(outs.back()), 0);
  }
  rt->set(g, "VideoOutput", outs[0]);
  rt->set(g, "AudioOutput", outs[0]);
  const std::string movie = dir / "hour.mov";
  Call(g, "SetDataOutput", {rt->folder_item(movie), 0});
  Call(g, "StartRecord");
  ASSERT_EQ(LastError(g), 0);
  RunAndWatch("recording", kSampleTableBytesPerMinute);
  Call(g, "Stop");
  EXPECT_EQ(LastError(g), 0);

  int64_t bytes = 0;
  int used = 0;
  for (int i = 0; i < kOutputs; ++i) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir / ("part" + std::to_string(i) + ".mov"), ec);
    if (ec) continue;
    ++used;
    bytes += int64_t(size);
    EXPECT_LE(int64_t(size), kSegmentBytes);
  }
  EXPECT_LT(used, kOutputs) << "the chain ran out";
  auto p = movie_test::Probe(movie, true);
  ASSERT_EQ(p["status"], "0");
  int64_t frames = 0, blocks = 0;
  double end = 0;
  for (int i = 0; i < std::stoi(p["format.nb_streams"]); ++i) {
    std::string s = "streams.stream." + std::to_string(i) + ".";
    (p[s + "codec_type"] == "video" ? frames : blocks) += std::stoll(p[s + "nb_read_frames"]);
    end = std::max(end, std::stod(p[s + "start_time"]) + std::stod(p[s + "duration"]));
  }
  EXPECT_EQ(frames, int64_t{kMinutes} * 60 * kFps);
  EXPECT_GT(blocks, 0);
  EXPECT_NEAR(end, kMinutes * 60.0, 0.1);
  EXPECT_EQ(movie_test::DecodeErrors(movie, true), "");
  std::printf("recording: %lld frames, %.2f s, %lld bytes in %d segments, %s tracks\n",
              static_cast<long long>(frames), end, static_cast<long long>(bytes), used, p["format.nb_streams"].c_str());
  outs.clear();
  Call(g, "Close");
  EXPECT_EQ(pt::live("file"), 0);
  EXPECT_EQ(pt::live("output"), 0);
}

}  // namespace
}  // namespace grabber_test
