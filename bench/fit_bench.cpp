// A camera's picture fitted to a channel's bounds of another shape: 1280x720 into
// 640x480 with bars, cropped and stretched, beside 1280x720 into 640x360 (the same
// shape: the plain scale). Then the grabber's whole path for the synthetic camera at
// 1280x720 with the channel at those sizes: the picture drawn, fitted and encoded to
// JPEG for the data procedure.
#include "capture/pipeline.h"

#include <platform/capture.h>
#include <platform/testing.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

namespace cap = capvox::platform::capture;
namespace pt = capvox::platform::testing;

constexpr int kW = 1280, kH = 720;

void BM_Fit(benchmark::State& state) {
  const int32_t fit = int32_t(state.range(0));
  const int bh = int(state.range(1));
  std::vector<uint8_t> argb, out(size_t(640) * bh * 4);
  pt::render_test_pattern(pt::kColourBars, 1, kW, kH, {}, argb);
  for (auto _ : state) {
    cap::fit_argb(argb.data(), kW * 4, kW, kH, fit, out.data(), 640 * 4, 640, bh);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fit)
    ->ArgNames({"fit", "height"})
    ->Args({kCapvoxFitStretch, 480})
    ->Args({kCapvoxFitBars, 480})
    ->Args({kCapvoxFitCrop, 480})
    ->Args({kCapvoxFitBars, 360})
    ->Unit(benchmark::kMicrosecond);

// Records into a data procedure that keeps nothing, one frame of virtual time an
// iteration.
OSErr Discard(SGChannel, Ptr, int32_t, int32_t*, intptr_t, TimeValue, int16_t, intptr_t) { return noErr; }

void BM_Grabber(benchmark::State& state) {
  pt::reset();
  pt::set_call_log(false);
  pt::use_virtual_clock(true);
  pt::set_video_devices({{"Camera", 0, {"Bars"}, 0, kW, kH, 30.0}});
  ComponentDescription d{SeqGrabComponentType, 0, kAppleManufacturer, 0, 0};
  SeqGrabComponent s = OpenComponent(FindNextComponent(0, &d));
  SGInitialize(s);
  SGChannel v = 0;
  SGNewChannel(s, VideoMediaType, &v);
  const Rect bounds{0, 0, int16_t(state.range(1)), 640};
  SGSetChannelBounds(v, &bounds);
  CapvoxSetChannelFit(v, int32_t(state.range(0)));
  SGSetFrameRate(v, 30 << 16);
  SGSetDataProc(s, Discard, 0);
  SGSetDataRef(s, nullptr, 0, seqGrabDontMakeMovie);
  if (SGStartRecord(s) != noErr) return state.SkipWithError("the recording did not start");
  for (auto _ : state) {
    pt::advance_clock(std::chrono::microseconds(33334));
    SGIdle(s);
  }
  state.SetItemsProcessed(state.iterations());
  CloseComponent(s);
}
BENCHMARK(BM_Grabber)
    ->ArgNames({"fit", "height"})
    ->Args({kCapvoxFitStretch, 480})
    ->Args({kCapvoxFitBars, 480})
    ->Args({kCapvoxFitBars, 360})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
