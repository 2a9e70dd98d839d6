// A clip played as the camera, as fast as the grabber idles: its MJPEG frames passed on
// as they are stored, beside the same frames decoded once and encoded again at another
// size or into "yuvs". One frame per SGIdle; the data procedure only counts.
#include <platform/capture.h>
#include <platform/testing.h>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace pt = capvox::platform::testing;

constexpr int kW = 1280, kH = 720, kFrames = 30;

// A raw MJPEG stream of the test pattern, written once per process.
const std::string& Clip() {
  static const std::string path = [] {
    std::string p = "/tmp/capvox-bench-clip-" + std::to_string(getpid()) + ".mjpeg";
    FILE* f = std::fopen(p.c_str(), "wb");
    tjhandle tj = tjInitCompress();
    for (int k = 1; f && k <= kFrames; ++k) {
      std::vector<uint8_t> argb;
      pt::render_test_pattern(pt::kColourBars, k, kW, kH, {}, argb);
      unsigned char* out = nullptr;
      unsigned long size = 0;
      tjCompress2(tj, argb.data(), kW, kW * 4, kH, TJPF_ARGB, &out, &size, TJSAMP_422, 85, 0);
      std::fwrite(out, 1, size, f);
      tjFree(out);
    }
    tjDestroy(tj);
    if (f) std::fclose(f);
    return p;
  }();
  return path;
}

OSErr Count(SGChannel, Ptr, int32_t len, int32_t*, intptr_t, TimeValue, int16_t, intptr_t ref) {
  *reinterpret_cast<int64_t*>(ref) += len;
  return noErr;
}

void Play(benchmark::State& state, OSType compressor, int w, int h) {
  pt::reset();
  pt::set_call_log(false);
  pt::MovieCamera how;
  how.paced = false;
  how.first = true;
  std::string error;
  if (pt::add_movie_camera(Clip(), how, &error) != 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  ComponentDescription d{SeqGrabComponentType, 0, kAppleManufacturer, 0, 0};
  SeqGrabComponent s = OpenComponent(FindNextComponent(0, &d));
  SGInitialize(s);
  SGChannel v = 0;
  SGNewChannel(s, VideoMediaType, &v);
  SGSetVideoCompressorType(v, compressor);
  Rect bounds{0, 0, int16_t(h), int16_t(w)};
  SGSetChannelBounds(v, &bounds);
  SGSetFrameRate(v, 0);
  int64_t bytes = 0;
  SGSetDataProc(s, Count, reinterpret_cast<intptr_t>(&bytes));
  SGSetDataRef(s, nullptr, 0, seqGrabDontMakeMovie);
  SGStartRecord(s);
  for (auto _ : state) SGIdle(s);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_frame"] = double(bytes) / double(std::max<int64_t>(1, state.iterations()));
  state.counters["passed_through"] = double(pt::capture_counters().frames_passed_through);
  CloseComponent(s);
}

void BM_MjpegAsStored(benchmark::State& state) { Play(state, FourCC("jpeg"), kW, kH); }
void BM_MjpegReencodedAt640x480(benchmark::State& state) { Play(state, FourCC("jpeg"), 640, 480); }
void BM_MjpegToYuvs(benchmark::State& state) { Play(state, FourCC("yuvs"), kW, kH); }
BENCHMARK(BM_MjpegAsStored);
BENCHMARK(BM_MjpegReencodedAt640x480);
BENCHMARK(BM_MjpegToYuvs);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::remove(Clip().c_str());
  return 0;
}
