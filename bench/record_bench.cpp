// Recording per frame at 640x480: the synthetic camera's frame captured, encoded and
// written to a movie (with its sample tables and journal), next to the preview path
// (the same frame captured, encoded, decoded into the frame buffer and read as a
// picture). Both run through the plug-in as host code drives it, one frame per
// iteration on the virtual clock. "allocs/frame" counts every operator new
// (the preview's are the host pictures that each CurrentFrame read makes).
#include <capvox/host.h>
#include <platform/capture.h>
#include <platform/movies.h>
#include <platform/testing.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

namespace {
std::atomic<long> g_news{0};
}

// Inlined into static initialisers, GCC pairs these with the library's new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  ++g_news;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using capvox::host::Object;
using capvox::host::Runtime;
using capvox::host::Value;
namespace pt = capvox::platform::testing;

constexpr int kW = 640, kH = 480, kFps = 30;

enum class Mode { Preview, Record, RecordWatched };

void Run(benchmark::State& state, Mode mode) {
  pt::reset();
  pt::set_call_log(false);
  pt::use_virtual_clock(true);
  pt::set_video_devices({{"Camera", 0, {"Bars"}, 0, kW, kH, double(kFps)}});
  char tmpl[] = "/tmp/capvox-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return state.SkipWithError("no temporary folder");
  const std::string dir = tmpl;
  {
    auto rt = std::make_unique<Runtime>();
    if (!rt->load()) return state.SkipWithError("plug-in did not load");
    Object g = rt->make("CapvoxKTZ");
    auto call = [&](const char* m, std::vector<Value> args = {}) { return rt->call(g, m, args); };
    call("InitGrabber");
    call("InitVideo");
    call("InitFrameBuffer", {kW, kH});
    call("SetVideoChannelSize", {0, 0, kW, kH});
    SGSetFrameRate(SGChannel(std::get<int32_t>(rt->get(g, "VideoChannelHandle"))), kFps << 16);
    long frames = 0;
    if (mode != Mode::Record)
      rt->on_event(g, "NewFrame", [&] {
        ++frames;
        Value pic = rt->get(g, "CurrentFrame");
        benchmark::DoNotOptimize(pic);
      });
    if (mode == Mode::Preview) {
      call("StartPreview");
    } else {
      call("Stop");  // arms the data procedure; the movie then takes the frames too
      if (mode == Mode::Record)
        SGSetDataProc(SeqGrabComponent(std::get<int32_t>(rt->get(g, "SequenceGrabberHandle"))), nullptr, 0);
      call("SetDataOutput", {rt->folder_item(dir + "/bench.mov"), 0});
      call("StartRecord");
    }
    // Warm up: buffers, the decompression sequence and the first table growth. The
    // grabber is idled as its timer does, without a host call around it.
    const auto grabber = SeqGrabComponent(std::get<int32_t>(rt->get(g, "SequenceGrabberHandle")));
    int64_t k = 0;
    auto step = [&] {
      ++k;
      pt::set_clock(std::chrono::microseconds((k * 1000000 + kFps - 1) / kFps));
      SGIdle(grabber);
    };
    for (int i = 0; i < 60; ++i) step();
    const long before = g_news;
    int64_t n = 0;
    for (auto _ : state) {
      step();
      ++n;
    }
    state.counters["allocs/frame"] = double(g_news - before) / double(n ? n : 1);
    if (mode != Mode::Record && frames < n) state.SkipWithError("frames went missing");
    if (GetMoviesStickyError()) state.SkipWithError("the recording stopped");
    call("Close");
  }
  std::filesystem::remove_all(dir);
}

void BM_Preview(benchmark::State& state) { Run(state, Mode::Preview); }
// The movie alone: no data procedure, so nothing is decoded.
void BM_Record(benchmark::State& state) { Run(state, Mode::Record); }
// Recording while host code watches every frame, as the capture tool does.
void BM_RecordWatched(benchmark::State& state) { Run(state, Mode::RecordWatched); }

// A bounded number of frames keeps the movie at some 100 MB.
BENCHMARK(BM_Preview)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Record)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordWatched)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
