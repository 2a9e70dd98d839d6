// Frame timing of cameras whose driver gives no usable stamps: v4l2loopback fed by
// vm_feed with stamps of next to nothing, numbered frames, and a flash with a beep into
// the loopback sound card once a second from the feed's clock. The tool records each
// at its defaults; check_timing.sh counts the fed frames in the movies on the host side.
#include "vm/rig.h"

#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <regex>
#include <thread>

namespace {

using namespace rig;

constexpr const char* kLoop = "/dev/video9";  // after the three vivid cameras


// The offsets --check-sync prints ("  1.000 s      +3.2 ms"), in milliseconds: how
// many, their mean, spread (sigma) and the worst. A flash on the movie's first frame
// is left out: the loopback hands a new reader the last frame written, made up to a
// period before the stream began, which is timed at the stream's start.
struct Offsets {
  size_t n = 0;
  double mean = 0, sigma = 0, worst = 0;
  explicit Offsets(const std::string& out) {
    std::vector<double> v;
    static const std::regex line("\\n\\s*([0-9.]+) s\\s+([-+][0-9.]+) ms");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
      if (std::stod((*it)[1]) > 0.0005) v.push_back(std::stod((*it)[2]));
    n = v.size();
    for (double x : v) mean += x / double(n);
    for (double x : v) sigma += (x - mean) * (x - mean) / double(n), worst = std::max(worst, std::abs(x));
    sigma = std::sqrt(sigma);
  }
};

using Timing = Rig;

// The processor time (s) of the tool's thread that watches a stamp-less camera for its
// frames, read from /proc twice a second while `running`: the last reading.
double WatchThreadSeconds(const std::atomic<bool>& running) {
  double seconds = 0;
  while (running) {
    for (const auto& task : std::filesystem::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
      std::error_code e;
      for (const auto& t : std::filesystem::directory_iterator(task.path() / "task", e)) {
        if (Slurp((t.path() / "comm").string()) != "capvox-ready\n") continue;
        // Fields 14 and 15, after the name in brackets: user and system time in ticks.
        const std::string stat = Slurp((t.path() / "stat").string());
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i)
          if (i == 14) utime = std::stol(field);
          else if (i == 15) stime = std::stol(field);
        seconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return seconds;
}

// Fed at 30 and at 25 frames a second, recorded 20 s at the tool's defaults: the movie
// is at the camera's 320x180, holds (check_timing.sh) at least 99 % of the frames fed
// meanwhile, none twice, and each flash is within 10 ms of its beep, their offsets
// spread by under 2 ms (the loopback's own stamps by less: see there).
TEST_F(Timing, StampLessLoopbackCamerasRecordedWholeAndInStepWithTheSound) {
  if (access(kLoop, F_OK) != 0) GTEST_SKIP() << "no v4l2loopback device (" << kLoop << ")";
  // Small frames: the emulated machine decodes each into the tool's frame buffer.
  const char* buffers = getenv("RIG_FEED_BUFFERS") ? getenv("RIG_FEED_BUFFERS") : "4";
  // Stamps of next to nothing, and (for the figures beside them) the loopback's own,
  // which name no clock but lie on the monotonic one.
  for (auto [fps, stamps] : {std::pair{30, "zero"}, std::pair{25, "zero"}, std::pair{30, "kernel"}}) {
    SCOPED_TRACE(std::to_string(fps) + " fps, stamps " + stamps);
    const std::string name =
        "/out/timing-" + std::to_string(fps) + (std::string(stamps) == "zero" ? "" : "-stamped") + ".mov";
    Feed feed({kLoop, "320", "180", std::to_string(fps), stamps, "--number", "--flash", "1", "--beep",
               "hw:Loopback,0,0", "--buffers", buffers});
    ASSERT_TRUE(feed.running());
    ASSERT_TRUE(WaitFed(320, 180, kLoop));
    std::string out;
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    std::atomic<bool> running{true};
    std::future<double> watch = std::async(std::launch::async, WatchThreadSeconds, std::cref(running));
    const int status =
        Tool("--device MJPEG-loop --audio-device hw:CARD=Loopback,DEV=1 --seconds 20 -y --record " + name, &out);
    running = false;
    const double watched = watch.get();
    std::ofstream(name.substr(0, name.size() - 4) + ".txt") << out;  // all it said, for the figures
    ASSERT_EQ(status, 0) << out;
    getrusage(RUSAGE_CHILDREN, &after);
    auto cpu = [](const rusage& r) { return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6; };
    std::printf("%d fps, stamps %s: the tool took %.2f s of processor time in 20 s, its frame watch %.2f s; %s", fps,
                stamps, cpu(after) - cpu(before), watched, out.substr(out.rfind("\nframes ") + 1).c_str());
    EXPECT_NE(out.find("MJPEG-loop, input 0: MJPG 320x180"), std::string::npos) << out;
    ASSERT_EQ(Tool("--check-sync " + name, &out), 0) << out;
    std::printf("%s", out.c_str());
    const Offsets o(out);
    ASSERT_GE(o.n, 15u) << out;
    std::printf("%d fps, stamps %s: %zu flashes, sound minus picture %+.1f ms on average, sigma %.2f ms, worst %+.1f ms\n",
                fps, stamps, o.n, o.mean, o.sigma, o.worst);
    // A spread under 2 ms and every flash within 10 ms: stamp-less, runs quiet and
    // loaded by the unit tests at -j4 gave sigma 0.13-0.67 ms, worst 2.2-3.3 ms. The
    // loopback's own stamps, taken as they are, have reached sigma 4.9 ms and 18.3 ms on
    // a host loaded past its cores: they are held to 3 and 15 ms.
    const bool own = std::string(stamps) == "kernel";
    EXPECT_LE(o.worst, own ? 15.0 : 10.0) << out;
    EXPECT_LT(o.sigma, own ? 3.0 : 2.0) << out;
  }
}

// A camera that stops sending for 3 s and comes back: the status line, which goes on
// once a second, says it stopped; the recording goes on with the frames after, and its
// result line names the hole.
TEST_F(Timing, ACameraThatStopsIsSaidSoAndTheHoleNamed) {
  if (access(kLoop, F_OK) != 0) GTEST_SKIP() << "no v4l2loopback device (" << kLoop << ")";
  Feed feed({kLoop, "320", "180", "25", "zero", "--buffers", "4"});
  ASSERT_TRUE(feed.running());
  ASSERT_TRUE(WaitFed(320, 180, kLoop));
  std::thread stall([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kill(feed.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    kill(feed.pid(), SIGCONT);
  });
  std::string out;
  const int status = Tool("--device MJPEG-loop --seconds 8 -y --record /out/stall.mov", &out);
  stall.join();
  ASSERT_EQ(status, 0) << out;
  std::printf("%s", out.c_str());
  EXPECT_NE(out.find("the camera stopped: no frame for 2 s"), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("the camera sent no frames for ([0-9.]+) s in all"))) << out;
  EXPECT_NEAR(std::stod(m[1]), 3.0, 0.5) << out;
  EXPECT_GE(Summary(out).frames, long(5 * 25 * 0.9)) << out;  // the frames before and after
}

// Three cameras at once, each previewed by a tool of its own in a small mode (the
// emulated machine converts every frame of each): each at its mode's rate, what the
// camera dropped counted.
TEST_F(Timing, ThreeVividCamerasAtOnceEachAtItsModesRate) {
  const char* names[] = {"vivid", "'vivid (2)'", "'vivid (3)'"};
  std::string outs[3];
  int status[3];
  std::vector<std::thread> tools;
  for (int i = 0; i < 3; ++i)
    tools.emplace_back([&, i] {
      const std::string file = "/out/vivid-" + std::to_string(i) + ".txt";
      const int raw = std::system(("'" CAPVOX_CAPTURE_TOOL "' --device " + std::string(names[i]) +
                                   " --size 320x180 --seconds 6 -y --snapshot /out/vivid-" + std::to_string(i) + ".png >" + file +
                                   " 2>&1 </dev/null").c_str());
      status[i] = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      outs[i] = Slurp(file);
    });
  for (auto& t : tools) t.join();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(status[i], 0) << outs[i];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(outs[i], m, std::regex(", input 0: [^ ]+ [0-9]+x[0-9]+ at ([0-9.]+) fps"))) << outs[i];
    const double rate = std::stod(m[1]);
    const ToolRun r = Summary(outs[i]);
    std::printf("%s: mode at %g fps; %ld frames in 6 s, AverageFPS %.2f\n", names[i], rate, r.frames, r.average);
    EXPECT_NEAR(r.average, rate, 0.03 * rate) << outs[i];
    // The drops the camera's sequence shows, as the last status line counts them: the
    // three tools start together on an emulated machine, which may cost one or two.
    long dropped = 0;
    const size_t last = outs[i].rfind("\nframes ");
    if (const size_t at = outs[i].find("dropped ", last == std::string::npos ? 0 : last); at != std::string::npos)
      dropped = std::stol(outs[i].substr(at + 8));
    EXPECT_LE(dropped, r.frames / 50) << outs[i];
  }
}

}  // namespace
