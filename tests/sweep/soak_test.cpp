// Soak: an hour of capture on the virtual clock, with resident memory and every live
// count sampled each minute; after the first minute nothing may grow.
#include "grabber/host_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

namespace grabber_test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kMinutes = 10;  // the sanitizers run it some five times slower
#else
constexpr int kMinutes = 60;
#endif
constexpr int kFps = 30;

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
    // A small camera: the hour is about what stays alive, not about decoding speed.
    pt::set_video_devices({{"Soak camera", 0, {"Colour bars"}, 0, 160, 120, double(kFps)}});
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

  Sample Take() { return {ResidentBytes(), rt->live_total(), pt::live_all()}; }

  // Runs `minutes` virtual minutes and checks each minute's sample against the first.
  void RunAndWatch(const char* what) {
    std::vector<Sample> samples;
    for (int m = 0; m < kMinutes; ++m) {
      rt->run_for(std::chrono::minutes(1));
      samples.push_back(Take());
    }
    const Sample& first = samples.front();
    int64_t most = first.rss;
    for (size_t m = 1; m < samples.size(); ++m) {
      SCOPED_TRACE(testing::Message() << "minute " << m + 1);
      EXPECT_EQ(samples[m].host_objects, first.host_objects);
      EXPECT_EQ(samples[m].live, first.live);
      most = std::max(most, samples[m].rss);
    }
#if !defined(__SANITIZE_ADDRESS__)
    // The allocator may settle a little; a leak of even 40 bytes a frame would show
    // as 4 MiB over the hour.
    EXPECT_LT(most - first.rss, 1 << 20) << "resident memory grew";
#endif
    std::printf("%s: resident %lld KiB after minute 1, at most %lld KiB, %lld KiB at minute %d; "
                "host objects %lld; live",
                what, static_cast<long long>(first.rss >> 10), static_cast<long long>(most >> 10),
                static_cast<long long>(samples.back().rss >> 10), kMinutes,
                static_cast<long long>(first.host_objects));
    for (const auto& [kind, n] : first.live) std::printf(" %s %lld", kind.c_str(), static_cast<long long>(n));
    std::printf("\n");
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

}  // namespace
}  // namespace grabber_test
