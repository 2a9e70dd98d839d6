// The frame path per frame: the data procedure on a 1280x720 "jpeg" frame decoded
// into a 640x480 frame buffer plus one CurrentFrame read, beside the decode alone;
// and the frame-buffer conversion against a plain copy of the same bytes.
#include "grabber/frame_capture.h"
#include "plugin/entry.h"
#include "support/picture_conversion.h"
#include "support/picture_editor.h"
#include "support/quickdraw.h"

#include <capvox/host.h>
#include <capvox/host_testing.h>
#include <platform/capture.h>
#include <platform/testing.h>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using capvox::host::AppKind;
using capvox::host::Object;
using capvox::host::Runtime;
using capvox::host::Value;
namespace pt = capvox::platform::testing;
namespace ht = capvox::host::testing;

constexpr int kSrcW = 1280, kSrcH = 720, kDstW = 640, kDstH = 480;

std::vector<uint8_t> JpegFrame() {
  std::vector<uint8_t> argb;
  pt::render_test_pattern(pt::kColourBars, 1, kSrcW, kSrcH, {}, argb);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, argb.data(), kSrcW, kSrcW * 4, kSrcH, TJPF_ARGB, &out, &size, TJSAMP_420, 75, 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

std::unique_ptr<Runtime> Host(AppKind kind) {
  pt::reset();
  pt::set_call_log(false);
  IsDesktop = IsConsole = false;  // the kind of host is detected once per process
  capvox::host::Options options;
  options.kind = kind;
  auto rt = std::make_unique<Runtime>(options);
  if (!ht::load_entry(*rt, &REALPluginMain)) return nullptr;
  return rt;
}

// A grabber of a 1280x720 "jpeg" camera with a 640x480 frame buffer.
SGChannel OpenCamera(Runtime& rt, Object& g) {
  pt::set_video_devices({{"Camera", 0, {"Bars"}, 0, kSrcW, kSrcH, 30.0}});
  g = rt.make("CapvoxKTZ");
  std::vector<Value> none;
  rt.call(g, "InitGrabber", none);
  rt.call(g, "InitVideo", none);
  std::vector<Value> size = {kDstW, kDstH};
  rt.call(g, "InitFrameBuffer", size);
  const auto channel = SGChannel(std::get<int32_t>(rt.get(g, "VideoChannelHandle")));
  const Rect whole = {0, 0, kSrcH, kSrcW};
  SGSetChannelBounds(channel, &whole);
  SGSetVideoCompressorType(channel, FourCC("jpeg"));
  return channel;
}

void BM_FramePath(benchmark::State& state) {
  auto rt = Host(AppKind::Desktop);
  if (!rt) return state.SkipWithError("plug-in did not load");
  Object g;
  const SGChannel channel = OpenCamera(*rt, g);
  std::vector<Value> none;
  std::vector<uint8_t> jpeg = JpegFrame();
  const auto refCon = reinterpret_cast<intptr_t>(g.get());
  TimeValue t = 0;
  for (auto _ : state) {
    int32_t offset = 0;
    t += 20;
    if (MungGrabDataProc(channel, reinterpret_cast<Ptr>(jpeg.data()), int32_t(jpeg.size()), &offset, 0, t, 0,
                         refCon) != noErr)
      return state.SkipWithError("data procedure failed");
    Value frame = rt->get(g, "CurrentFrame");
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  rt->call(g, "Close", none);
}
BENCHMARK(BM_FramePath)->Unit(benchmark::kMicrosecond);

// A 30 fps preview of a 1280x720 camera into a 640x480 frame buffer, NewFrame reading
// CurrentFrame, one frame of virtual time an iteration: the camera's rendering and
// encoding, the grabber and the frame path. With decode disabled (argument 1) the data
// procedure returns at once, so the difference is the frame path's share.
void BM_Preview(benchmark::State& state) {
  auto rt = Host(AppKind::Desktop);
  if (!rt) return state.SkipWithError("plug-in did not load");
  pt::use_virtual_clock(true);
  Object g;
  const SGChannel channel = OpenCamera(*rt, g);
  std::vector<Value> none;
  SGSetFrameRate(channel, 30 << 16);
  rt->set(g, "DisableDecode", Value(state.range(0) != 0));
  int64_t frames = 0;
  rt->on_event(g, "NewFrame", [&] {
    Value frame = rt->get(g, "CurrentFrame");
    benchmark::DoNotOptimize(frame);
    ++frames;
  });
  rt->call(g, "StartPreview", none);
  for (auto _ : state) {
    pt::advance_clock(std::chrono::microseconds(33334));
    rt->call(g, "Idle", none);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["decoded"] = double(frames) / double(state.iterations());
  rt->call(g, "Close", none);
}
BENCHMARK(BM_Preview)->ArgName("decode_disabled")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same frame through a decompression sequence alone, same matrix and buffer size.
void BM_DecodeOnly(benchmark::State& state) {
  pt::reset();
  pt::set_call_log(false);
  std::vector<uint8_t> jpeg = JpegFrame();
  GWorldPtr world = nullptr;
  const Rect dst = {0, 0, kDstH, kDstW}, src = {0, 0, kSrcH, kSrcW};
  QTNewGWorld(&world, k32ARGBPixelFormat, &dst, nullptr, nullptr, 0);
  Handle desc = NewHandleClear(sizeof(ImageDescription));
  auto* d = reinterpret_cast<ImageDescription*>(*desc);
  d->idSize = sizeof(ImageDescription);
  d->cType = FourCC("jpeg");
  d->width = kSrcW;
  d->height = kSrcH;
  d->depth = 24;
  MatrixRecord matrix;
  RectMatrix(&matrix, &src, &dst);
  ImageSequence seq = 0;
  if (DecompressSequenceBegin(&seq, reinterpret_cast<ImageDescriptionHandle>(desc), world, nullptr, nullptr, &matrix,
                              srcCopy, nullptr, 0, codecNormalQuality, bestSpeedCodec) != noErr)
    return state.SkipWithError("no sequence");
  for (auto _ : state) {
    CodecFlags out = 0;
    DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(jpeg.data()), int32_t(jpeg.size()), 0, &out, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  CDSequenceEnd(seq);
  DisposeHandle(desc);
  DisposeGWorld(world);
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMicrosecond);

// REALBuildPictureFromGWorld of a 640x480 frame buffer; bytes are the source's pixels.
void BM_BuildPicture(benchmark::State& state) {
  const int depth = int(state.range(0));
  auto rt = Host(state.range(1) ? AppKind::Console : AppKind::Desktop);
  if (!rt) return state.SkipWithError("plug-in did not load");
  GWorldPtr world = nullptr;
  const Rect bounds = {0, 0, kDstH, kDstW};
  QTNewGWorld(&world, OSType(depth), &bounds, nullptr, nullptr, 0);
  // A frame buffer that has been drawn into, as after a decoded frame.
  PixMapHandle pm = GetGWorldPixMap(world);
  LockPixels(pm);
  std::memset(GetPixBaseAddr(pm), 0x5A, size_t(GetPixRowBytes(pm)) * kDstH);
  UnlockPixels(pm);
  for (auto _ : state) {
    REALpicture pic = REALBuildPictureFromGWorld(world, false);
    if (!pic) return state.SkipWithError("no picture");
    Object::adopt(reinterpret_cast<REALobject>(pic));  // dropped at once
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kDstW) * kDstH * (depth / 8));
  DisposeGWorld(world);
}
BENCHMARK(BM_BuildPicture)
    ->ArgNames({"depth", "console"})
    ->Args({32, 0})
    ->Args({32, 1})
    ->Args({24, 0})
    ->Args({8, 0})
    ->Unit(benchmark::kMicrosecond);

// The host's share of the above: a new 640x480 picture and its release, no pixels.
void BM_NewPictureOnly(benchmark::State& state) {
  auto rt = Host(state.range(0) ? AppKind::Console : AppKind::Desktop);
  if (!rt) return state.SkipWithError("plug-in did not load");
  for (auto _ : state) {
    Object pic = rt->picture(kDstW, kDstH);
    benchmark::DoNotOptimize(pic.get());
  }
}
BENCHMARK(BM_NewPictureOnly)->ArgName("console")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A plain copy of a 640x480 32-bit frame, row by row, as the floor.
void BM_MemcpyFrame(benchmark::State& state) {
  const size_t row = size_t(kDstW) * 4;
  std::vector<uint8_t> src(row * kDstH + 32 * kDstH, 1), dst(row * kDstH);
  for (auto _ : state) {
    for (int y = 0; y < kDstH; ++y) std::memcpy(&dst[y * row], &src[y * (row + 32)], row);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(row) * kDstH);
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
