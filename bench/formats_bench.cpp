// A device frame of each layout cameras and capture cards hand out, converted into
// the 32-bit frame buffer, at 1280x720 with padded rows; beside it a copy of the same
// bytes, and a webcam's motion-JPEG frame given its Huffman tables.
#include "capture/format/convert.h"
#include "capture/format/jpeg.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>
#include <vector>

namespace {

namespace cap = capvox::platform::capture;

constexpr int kW = 1280, kH = 720, kPad = 64;

constexpr uint32_t Code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

struct Layout {
  const char* name;
  uint32_t fourcc;
  int row;        // bytes of a row of the first plane
  double planes;  // bytes of the whole frame per byte of the first plane
  cap::YcbcrColour colour{};
};
constexpr cap::YcbcrColour k709{cap::YcbcrMatrix::Bt709, false}, k709Full{cap::YcbcrMatrix::Bt709, true};
const Layout kLayouts[] = {{"YUYV", Code("YUYV"), kW * 2, 1},
                           {"NV12", Code("NV12"), kW, 1.5},
                           {"YU12", Code("YU12"), kW, 1.5},
                           {"RGB3", Code("RGB3"), kW * 3, 1},
                           {"BGR3", Code("BGR3"), kW * 3, 1},
                           {"GREY", Code("GREY"), kW, 1},
                           {"Y16", Code("Y16 "), kW * 2, 1},
                           {"422P", Code("422P"), kW, 2},
                           {"NV16", Code("NV16"), kW, 2},
                           {"NV24", Code("NV24"), kW, 3},
                           // HD capture cards: BT.709, limited range stretched first
                           {"YUYV BT.709", Code("YUYV"), kW * 2, 1, k709},
                           {"YUYV BT.709 full", Code("YUYV"), kW * 2, 1, k709Full},
                           {"NV12 BT.709", Code("NV12"), kW, 1.5, k709},
                           {"NV12 BT.709 full", Code("NV12"), kW, 1.5, k709Full}};

void Convert(benchmark::State& state) {
  const Layout& l = kLayouts[state.range(0)];
  const int stride = l.row + kPad;
  std::vector<uint8_t> frame(size_t(stride * kH * l.planes) + 4096);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + i / 4096);
  cap::RawFrame f{cap::kOtherFrame, l.fourcc, frame.data(), frame.size(), kW, kH, stride, -1};
  f.colour = l.colour;
  std::vector<uint8_t> out(size_t(kW) * kH * 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cap::convert_frame(f, out.data(), kW * 4));
    benchmark::ClobberMemory();
  }
  state.SetLabel(l.name);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Convert)->DenseRange(0, int(std::size(kLayouts)) - 1)->Unit(benchmark::kMicrosecond);

// The frame buffer's bytes copied: what no conversion can beat.
void CopyFrameBuffer(benchmark::State& state) {
  std::vector<uint8_t> in(size_t(kW) * kH * 4, 1), out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(CopyFrameBuffer)->Unit(benchmark::kMicrosecond);

// A 1280x720 frame without its Huffman tables, given the standard ones.
void HuffmanTables(benchmark::State& state) {
  std::vector<uint8_t> argb(size_t(kW) * kH * 4);
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = uint8_t(i / 4096 + i % 251);
  tjhandle tj = tjInitCompress();
  unsigned char* j = nullptr;
  unsigned long n = 0;
  tjCompress2(tj, argb.data(), kW, 0, kH, TJPF_ARGB, &j, &n, TJSAMP_422, 85, 0);
  std::vector<uint8_t> bare(j, j + 2);  // the DHT segments left out
  for (size_t i = 2; i + 4 <= n && j[i + 1] != 0xDA;) {
    const size_t len = size_t(j[i + 2]) << 8 | j[i + 3];
    if (j[i + 1] != 0xC4) bare.insert(bare.end(), j + i, j + i + 2 + len);
    i += 2 + len;
    if (j[i + 1] == 0xDA) bare.insert(bare.end(), j + i, j + n);
  }
  tjFree(j);
  tjDestroy(tj);
  std::vector<uint8_t> out;
  {
    const uint8_t* data = bare.data();
    size_t size = bare.size();
    if (!cap::complete_huffman_tables(&data, &size, out)) state.SkipWithError("the frame kept its tables");
  }
  for (auto _ : state) {
    const uint8_t* data = bare.data();
    size_t size = bare.size();
    benchmark::DoNotOptimize(cap::complete_huffman_tables(&data, &size, out));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bare.size()));
}
BENCHMARK(HuffmanTables)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
