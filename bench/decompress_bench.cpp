// Decoding one 1280x720 "jpeg" frame of the synthetic camera (4:2:0), and the same
// picture as a camera's 4:2:2 frame, into 640x480 and 320x240 GWorlds through a
// decompression sequence, beside TurboJPEG's own full-size decode.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <platform/base.h>
#include <platform/capture.h>
#include <platform/testing.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/src/qd_exports.h"

namespace pt = capvox::platform::testing;

namespace {

// A JPEG frame and the description a decompression sequence needs to decode it, kept together so
// that a benchmark can set up from this alone.
struct Frame {
  ImageDescription desc{};
  std::vector<uint8_t> data;
};

// Data procedure of the grab in HdFrame; `ref` carries the address of the Frame to fill. The bytes
// are copied out, and assign replaces earlier ones, so the last frame delivered is the one kept.
OSErr Keep(SGChannel, Ptr p, int32_t len, int32_t*, intptr_t, TimeValue, int16_t, intptr_t ref) {
  auto* f = reinterpret_cast<Frame*>(ref);
  f->data.assign(p, p + len);
  return noErr;
}

// The frame as the grabber delivers it: a 1280x720 camera, channel at full size.
const Frame& HdFrame() {
  // Grabbed on the first call only; later calls return the same bytes, so runs at different sizes
  // decode identical input.
  static Frame f = [] {
    Frame out;
    pt::reset();
    pt::use_virtual_clock(true);
    pt::VideoDeviceSpec hd;
    hd.name = "HD";
    hd.width = 1280, hd.height = 720;
    pt::set_video_devices({hd});
    ComponentDescription d{SeqGrabComponentType, 0, kAppleManufacturer, 0, 0};
    SeqGrabComponent s = OpenComponent(FindNextComponent(0, &d));
    SGInitialize(s);
    SGChannel v = 0;
    SGNewChannel(s, VideoMediaType, &v);
    Rect bounds{0, 0, 720, 1280};
    SGSetChannelBounds(v, &bounds);
    SGSetDataProc(s, Keep, reinterpret_cast<intptr_t>(&out));
    SGSetDataRef(s, nullptr, 0, seqGrabDontMakeMovie);
    SGStartRecord(s);
    // Virtual time has to move before SGIdle, which is where a due frame reaches Keep; nothing
    // really sleeps.
    pt::advance_clock(std::chrono::milliseconds(100));
    SGIdle(s);
    Handle h = NewHandle(0);
    SGGetChannelSampleDescription(v, h);
    // Only the fixed-size part of the description is copied; anything stored after it in the
    // handle is dropped.
    std::memcpy(&out.desc, *h, sizeof out.desc);
    DisposeHandle(h);
    // Keep holds the address of `out`, so the component is closed before this local goes away.
    CloseComponent(s);
    return out;
  }();
  return f;
}

// The same picture as a camera's 4:2:2 MJPEG frame at quality 90.
const Frame& HdFrame422() {
  static Frame f = [] {
    Frame out;
    // Size and codec match the grabbed frame, so its description serves here too; the chroma
    // subsampling is stated in the JPEG's own header.
    out.desc = HdFrame().desc;
    std::vector<uint8_t> argb;
    pt::render_test_pattern(pt::kColourBars, 3, 1280, 720, {}, argb);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // If compression fails, `data` stays empty and the benchmark reports "no frame".
    if (tjCompress2(tj, argb.data(), 1280, 1280 * 4, 720, TJPF_ARGB, &jpeg, &size, TJSAMP_422, 90, 0) == 0)
      out.data.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
  }();
  return f;
}

void BM_DecompressSequenceFrameS(benchmark::State& state) {
  const Frame& f = state.range(2) ? HdFrame422() : HdFrame();
  if (f.data.empty()) {
    state.SkipWithError("no frame");
    return;
  }
  int w = int(state.range(0)), h = int(state.range(1));
  GWorldPtr g = nullptr;
  Rect dst{0, 0, int16_t(h), int16_t(w)}, src{0, 0, f.desc.height, f.desc.width};
  QTNewGWorld(&g, 32, &dst, nullptr, nullptr, 0);
  MatrixRecord m;
  // Maps the whole source onto the whole destination, without keeping the aspect: 1280x720 into
  // 640x480 scales by 1/2 across and 2/3 down.
  RectMatrix(&m, &src, &dst);
  Handle desc = NewHandle(sizeof f.desc);
  std::memcpy(*desc, &f.desc, sizeof f.desc);
  ImageSequence seq = 0;
  if (DecompressSequenceBegin(&seq, reinterpret_cast<ImageDescriptionHandle>(desc), g, nullptr, nullptr, &m, srcCopy,
                              nullptr, 0, codecNormalQuality, bestSpeedCodec) != noErr) {
    // After this the timing loop runs no iterations, and control falls through to the cleanup.
    state.SkipWithError("DecompressSequenceBegin failed");
  }
  Ptr data = reinterpret_cast<Ptr>(const_cast<uint8_t*>(f.data.data()));
  for (auto _ : state) {
    CodecFlags out;
    OSErr e = DecompressSequenceFrameS(seq, data, int32_t(f.data.size()), 0, &out, nullptr);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["jpeg_bytes"] = double(f.data.size());
  // The sequence draws into `g`, so it ends before the GWorld is disposed of.
  CDSequenceEnd(seq);
  DisposeHandle(desc);
  CapvoxQD_DisposeGWorld(g);
}
// The third argument picks the source: 0 the grabbed frame, 1 the 4:2:2 one. The 1280x720 row is
// unscaled, the closest match to BM_TurboJpegFullDecode.
BENCHMARK(BM_DecompressSequenceFrameS)
    ->Args({640, 480, 0})
    ->Args({320, 240, 0})
    ->Args({1280, 720, 0})
    ->Args({640, 480, 1})
    ->Args({320, 240, 1})
    ->ArgNames({"w", "h", "camera422"})
    ->Unit(benchmark::kMicrosecond);

void BM_TurboJpegFullDecode(benchmark::State& state) {
  const Frame& f = HdFrame();
  // Handle and the 3,686,400-byte output are made once, outside the loop, so only decoding is
  // timed.
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> out(size_t(1280) * 720 * 4);
  for (auto _ : state) {
    int r = tjDecompress2(tj, f.data.data(), f.data.size(), out.data(), 1280, 1280 * 4, 720, TJPF_ARGB,
                          TJFLAG_FASTDCT);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  tjDestroy(tj);
}
BENCHMARK(BM_TurboJpegFullDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
