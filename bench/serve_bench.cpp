// capvox-serve's CPU per frame at 640x480 and 30 frames a second: with no picture
// stream (preview only), and with 1 and 4 clients reading the stream; and with four
// clients of an MJPEG camera (a clip at the stream's size), its JPEGs encoded again
// (--reencode) and sent as they are, side by side in one run. The server's user and
// system time is read from /proc over 5 s of steady running.
#include "serve/serve_process.h"

#include "frames.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

using namespace serve_test;

// User plus system time of a process so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long Frames(ServeProcess& server) {
  const std::string state = server.request("GET", "/state.json").body;
  std::smatch m;
  return std::regex_search(state, m, std::regex("\"frames\":(\\d+)")) ? std::stol(m[1]) : 0;
}

// Runs the server with `args` and `clients` stream readers for 5 s past its start.
void Measure(benchmark::State& state, const std::vector<std::string>& args, int clients) {
  for (auto _ : state) {
    ServeProcess server(Folder("bench"), args);
    std::atomic<bool> done{false};
    std::atomic<long> bytes{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < clients; ++i)
      readers.emplace_back([&] {
        Connection c(server.port());
        c.send("GET /stream.mjpeg HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        while (!done) bytes += long(c.read(milliseconds(100)).size());
      });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the start
    const double cpu0 = CpuSeconds(server.pid());
    const long frames0 = Frames(server);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu = CpuSeconds(server.pid()) - cpu0;
    const long frames = Frames(server) - frames0;
    done = true;
    for (auto& t : readers) t.join();
    state.SetIterationTime(5.0);
    state.counters["frames"] = double(frames);
    state.counters["cpu_ms_per_frame"] = frames ? 1000.0 * cpu / double(frames) : 0;
    state.counters["cpu_percent"] = 100.0 * cpu / 5.0;
    state.counters["MB_streamed_per_client"] = clients ? double(bytes) / 1e6 / clients : 0;
  }
}

void BM_ServeCpuPerFrame(benchmark::State& state) {
  // The synthetic camera, the same on every machine, rather than whatever is plugged in.
  setenv("CAPVOX_TEST_PLATFORM", "1", 0);
  Measure(state, {"--size", "640x480", "--set", "FrameRate=30"}, int(state.range(0)));
}
BENCHMARK(BM_ServeCpuPerFrame)->ArgName("clients")->Arg(0)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);

// An MJPEG camera: a 640x480 clip of ffmpeg's test picture at 30 frames a second,
// played in a loop, made once for the run.
const std::string& MjpegClip() {
  static const std::string path = [] {
    const std::string p = (Folder("clip") / "camera.avi").string();
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x480:rate=30 -frames:v 150 "
                            "-c:v mjpeg -q:v 4 '" + p + "' </dev/null";
    return std::system(cmd.c_str()) == 0 ? p : std::string();
  }();
  return path;
}

void BM_ServeMjpegCamera(benchmark::State& state) {
  setenv("CAPVOX_TEST_PLATFORM", "1", 0);
  if (MjpegClip().empty()) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  std::vector<std::string> args{"--size", "640x480", "-d", "file:" + MjpegClip(), "--set", "FrameRate=30"};
  if (state.range(0) == 0) args.push_back("--reencode");
  Measure(state, args, 4);
}
BENCHMARK(BM_ServeMjpegCamera)->ArgName("pass_through")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);

// The part of that a stream adds, in this process: one JPEG of a 640x480 frame and
// its hand-over to every client's queue.
void BM_EncodeAndFanOut(benchmark::State& state) {
  const int clients = int(state.range(0));
  serve::Frames frames(clients, 2, 80);
  std::vector<std::shared_ptr<serve::ClientQueue>> queues;
  for (int i = 0; i < clients; ++i) queues.push_back(frames.subscribe());
  constexpr int w = 640, h = 480;
  std::vector<uint32_t> picture(size_t(w) * h), pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      picture[size_t(y) * w + size_t(x)] = 0xFF000000u | uint32_t(x * 255 / w) << 16 | uint32_t(y * 255 / h) << 8 | 128;
  int64_t index = 0;
  for (auto _ : state) {
    pixels = picture;
    frames.submit(pixels, w, h, ++index);
    for (auto& q : queues) benchmark::DoNotOptimize(q->pop(std::chrono::milliseconds(1000)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeAndFanOut)->ArgName("clients")->Arg(1)->Arg(4)->MeasureProcessCPUTime()->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
