// Device frames in the layouts cameras and capture cards hand out, converted to bytes
// A, R, G, B; and motion-JPEG frames without Huffman tables given the standard ones.
// Small frames of odd sizes, with padded rows, against colours worked out here.
#include "jpeg.h"

#include "capture/format/convert.h"
#include "capture/format/jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace {

namespace cap = capvox::platform::capture;
using cap::RawFrame;

constexpr uint32_t Code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// The picture: luma and chroma of each pixel, chroma by the block of pixels it covers,
// and the colour each Y'CbCr matrix and range gives them, worked out from the
// standard's luma weights: R' = Y + 2(1 - Kr) Cr, B' = Y + 2(1 - Kb) Cb, and G' from
// Y = Kr R' + Kg G' + Kb B', with Y in [0, 1] and the chroma in [-1/2, 1/2]. Limited
// range puts Y on 16..235 and the chroma on 16..240; full range uses all 8 bits.
int Y(int x, int y) { return 16 + (23 * x + 17 * y) % 220; }
int U(int bx, int by) { return 16 + (70 + 31 * bx + 25 * by) % 225; }
int V(int bx, int by) { return 16 + (190 + 27 * bx + 19 * by) % 225; }
struct Rgb {
  int r, g, b;
};
using cap::YcbcrColour;
using cap::YcbcrMatrix;
Rgb FromYuv(int y, int u, int v, YcbcrColour c = {}) {
  const double kr = c.matrix == YcbcrMatrix::Bt709 ? 0.2126 : c.matrix == YcbcrMatrix::Bt2020 ? 0.2627 : 0.299;
  const double kb = c.matrix == YcbcrMatrix::Bt709 ? 0.0722 : c.matrix == YcbcrMatrix::Bt2020 ? 0.0593 : 0.114;
  const double kg = 1 - kr - kb;
  const double l = c.full_range ? y / 255.0 : (y - 16) / 219.0;
  const double cb = (u - 128) / (c.full_range ? 255.0 : 224.0), cr = (v - 128) / (c.full_range ? 255.0 : 224.0);
  const double r = l + 2 * (1 - kr) * cr, b = l + 2 * (1 - kb) * cb, g = (l - kr * r - kb * b) / kg;
  auto level = [](double e) { return int(std::lround(std::clamp(e, 0.0, 1.0) * 255)); };
  return {level(r), level(g), level(b)};
}
Rgb Picture(int x, int y) { return {(40 * x + 9 * y) % 256, (200 + 30 * y + 3 * x) % 256, (11 * x * y + 5) % 256}; }
int Grey(int x, int y) { return Y(x, y) * 7 % 256; }

// A frame built plane by plane: rows padded with bytes that must not show.
struct Built {
  std::vector<uint8_t> planes[3];
  RawFrame frame;
  std::vector<Rgb> want;  // w x h
  int tolerance = 0;
};
constexpr uint8_t kPad = 0xEE;

enum class Shape { Packed422, Semi, Planar, Rgb24, Bgr24, Rgb565, Grey, Grey16 };
struct Layout {
  const char* name;
  uint32_t fourcc;
  Shape shape;
  bool swapChroma = false;  // V before U (or VU interleaved)
  bool apart = false;       // multi-planar: chroma in buffers of their own
  int xsub = 2, ysub = 2;   // Semi, Planar: chroma samples across and down per pixel
  int bits = 16;            // 16-bit greys
  bool big = false;
};

Built Build(const Layout& l, int w, int h, int pad, YcbcrColour colour = {}) {
  Built b;
  b.frame.type = cap::kOtherFrame;
  b.frame.fourcc = l.fourcc;
  b.frame.width = w;
  b.frame.height = h;
  b.frame.colour = colour;
  b.want.resize(size_t(w) * h);
  const int cw = (w + l.xsub - 1) / l.xsub, ch = (h + l.ysub - 1) / l.ysub;
  auto plane = [&](std::vector<uint8_t>& p, int stride, int rows, const std::function<void(uint8_t*, int)>& row) {
    const size_t at = p.size();
    p.resize(at + size_t(stride) * rows, kPad);
    for (int r = 0; r < rows; ++r) row(p.data() + at + size_t(r) * stride, r);
  };
  // Chroma in the first buffer at V4L2's strides: the luma's, times 2 for CbCr pairs,
  // over the subsampling across; so even for planar 4:2:x.
  const int yStride = l.shape == Shape::Planar && l.xsub == 2 ? 2 * (cw + pad) : w + pad;
  const int sharedCs = yStride * (l.shape == Shape::Semi ? 2 : 1) / l.xsub;
  switch (l.shape) {
    case Shape::Packed422: {
      const bool yuyv = l.fourcc == Code("YUYV");
      plane(b.planes[0], cw * 4 + pad, h, [&](uint8_t* p, int y) {
        for (int x = 0; x < w; x += 2) {
          const int u = U(x / 2, y), v = V(x / 2, y);
          const uint8_t q[4] = {uint8_t(yuyv ? Y(x, y) : u), uint8_t(yuyv ? u : Y(x, y)),
                                uint8_t(yuyv ? Y(x + 1, y) : v), uint8_t(yuyv ? v : Y(x + 1, y))};
          std::memcpy(p + 2 * x, q, 4);
        }
      });
      b.frame.stride = cw * 4 + pad;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.want[size_t(y) * w + x] = FromYuv(Y(x, y), U(x / 2, y), V(x / 2, y), colour);
      b.tolerance = 3;
      break;
    }
    case Shape::Semi:
    case Shape::Planar: {
      plane(b.planes[0], yStride, h, [&](uint8_t* p, int y) {
        for (int x = 0; x < w; ++x) p[x] = uint8_t(Y(x, y));
      });
      b.frame.stride = yStride;
      auto& chroma = l.apart ? b.planes[1] : b.planes[0];
      if (l.shape == Shape::Semi) {
        const int cs = l.apart ? 2 * cw + pad + 3 : sharedCs;  // a plane's own stride
        plane(chroma, cs, ch, [&](uint8_t* p, int y) {
          for (int x = 0; x < cw; ++x) p[2 * x + (l.swapChroma ? 1 : 0)] = uint8_t(U(x, y)), p[2 * x + (l.swapChroma ? 0 : 1)] = uint8_t(V(x, y));
        });
        b.frame.chroma[0] = {b.planes[1].data(), b.planes[1].size(), cs};
      } else {
        const int cs = l.apart ? cw + pad + 5 : sharedCs;
        for (int i = 0; i < 2; ++i) {
          const bool isU = (i == 0) != l.swapChroma;
          auto& into = l.apart ? b.planes[1 + i] : b.planes[0];
          plane(into, cs, ch, [&](uint8_t* p, int y) {
            for (int x = 0; x < cw; ++x) p[x] = uint8_t(isU ? U(x, y) : V(x, y));
          });
        }
        for (int i = 0; i < 2; ++i) b.frame.chroma[i] = {b.planes[1 + i].data(), b.planes[1 + i].size(), cs};
      }
      if (!l.apart)
        for (auto& c : b.frame.chroma) c = {};
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          b.want[size_t(y) * w + x] = FromYuv(Y(x, y), U(x / l.xsub, y / l.ysub), V(x / l.xsub, y / l.ysub), colour);
      b.tolerance = 3;
      break;
    }
    case Shape::Rgb24:
    case Shape::Bgr24:
      plane(b.planes[0], w * 3 + pad, h, [&](uint8_t* p, int y) {
        for (int x = 0; x < w; ++x) {
          Rgb c = Picture(x, y);
          const uint8_t q[3] = {uint8_t(l.shape == Shape::Rgb24 ? c.r : c.b), uint8_t(c.g),
                                uint8_t(l.shape == Shape::Rgb24 ? c.b : c.r)};
          std::memcpy(p + 3 * x, q, 3);
        }
      });
      b.frame.stride = w * 3 + pad;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.want[size_t(y) * w + x] = Picture(x, y);
      break;
    case Shape::Rgb565:
      plane(b.planes[0], w * 2 + pad, h, [&](uint8_t* p, int y) {
        for (int x = 0; x < w; ++x) {
          Rgb c = Picture(x, y);
          const uint16_t v = uint16_t((c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3));
          p[2 * x] = uint8_t(v), p[2 * x + 1] = uint8_t(v >> 8);  // little-endian
        }
      });
      b.frame.stride = w * 2 + pad;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          Rgb c = Picture(x, y);
          b.want[size_t(y) * w + x] = {(c.r >> 3) << 3 | c.r >> 5, (c.g >> 2) << 2 | c.g >> 6, (c.b >> 3) << 3 | c.b >> 5};
        }
      break;
    case Shape::Grey:
      plane(b.planes[0], w + pad, h, [&](uint8_t* p, int y) {
        for (int x = 0; x < w; ++x) p[x] = uint8_t(Grey(x, y));
      });
      b.frame.stride = w + pad;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int v = Grey(x, y);
          b.want[size_t(y) * w + x] = {v, v, v};
        }
      break;
    case Shape::Grey16:
      plane(b.planes[0], w * 2 + pad, h, [&](uint8_t* p, int y) {
        for (int x = 0; x < w; ++x) {
          // The grey in the top eight of the significant bits, something below it.
          const uint16_t v = uint16_t((Grey(x, y) << 8 | (37 * x) % 256) >> (16 - l.bits));
          p[2 * x + (l.big ? 1 : 0)] = uint8_t(v), p[2 * x + (l.big ? 0 : 1)] = uint8_t(v >> 8);
        }
      });
      b.frame.stride = w * 2 + pad;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int v = Grey(x, y);
          b.want[size_t(y) * w + x] = {v, v, v};
        }
      break;
  }
  b.frame.data = b.planes[0].data();
  b.frame.size = b.planes[0].size();
  return b;
}

const Layout kLayouts[] = {
    {"YUYV", Code("YUYV"), Shape::Packed422},
    {"UYVY", Code("UYVY"), Shape::Packed422},
    {"NV12", Code("NV12"), Shape::Semi},
    {"NV21", Code("NV21"), Shape::Semi, true},
    {"NV12M", Code("NM12"), Shape::Semi, false, true},
    {"NV21M", Code("NM21"), Shape::Semi, true, true},
    {"YU12", Code("YU12"), Shape::Planar},
    {"YV12", Code("YV12"), Shape::Planar, true},
    {"YU12M", Code("YM12"), Shape::Planar, false, true},
    {"YV12M", Code("YM21"), Shape::Planar, true, true},
    {"NV16", Code("NV16"), Shape::Semi, false, false, 2, 1},
    {"NV61", Code("NV61"), Shape::Semi, true, false, 2, 1},
    {"NV16M", Code("NM16"), Shape::Semi, false, true, 2, 1},
    {"NV61M", Code("NM61"), Shape::Semi, true, true, 2, 1},
    {"YUV422P", Code("422P"), Shape::Planar, false, false, 2, 1},
    {"YUV422M", Code("YM16"), Shape::Planar, false, true, 2, 1},
    {"YVU422M", Code("YM61"), Shape::Planar, true, true, 2, 1},
    {"NV24", Code("NV24"), Shape::Semi, false, false, 1, 1},
    {"NV42", Code("NV42"), Shape::Semi, true, false, 1, 1},
    {"YUV444M", Code("YM24"), Shape::Planar, false, true, 1, 1},
    {"YVU444M", Code("YM42"), Shape::Planar, true, true, 1, 1},
    {"RGB24", Code("RGB3"), Shape::Rgb24},
    {"BGR24", Code("BGR3"), Shape::Bgr24},
    {"RGB565", Code("RGBP"), Shape::Rgb565},
    {"GREY", Code("GREY"), Shape::Grey},
    {"Y10", Code("Y10 "), Shape::Grey16, false, false, 2, 2, 10},
    {"Y12", Code("Y12 "), Shape::Grey16, false, false, 2, 2, 12},
    {"Y16", Code("Y16 "), Shape::Grey16},
    {"Y16_BE", Code("Y16 ") | 1u << 31, Shape::Grey16, false, false, 2, 2, 16, true},
};

TEST(Formats, EveryLayoutConvertsAtItsStridesToTheColoursItCarries) {
  struct Size {
    int w, h, pad;
  } sizes[] = {{6, 4, 0}, {5, 3, 7}, {18, 35, 12}, {1029, 3, 5}};  // odd sizes, padded rows, several bands, wide
  for (const Layout& l : kLayouts)
    for (Size s : sizes) {
      SCOPED_TRACE(std::string(l.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " pad " +
                   std::to_string(s.pad));
      ASSERT_TRUE(cap::convertible_fourcc(l.fourcc));
      EXPECT_EQ(cap::separate_chroma_planes(l.fourcc), l.apart);
      Built b = Build(l, s.w, s.h, s.pad);
      const int rowBytes = s.w * 4 + 8;
      std::vector<uint8_t> out(size_t(rowBytes) * s.h, 0x55);
      ASSERT_EQ(cap::convert_frame(b.frame, out.data(), rowBytes), noErr);
      int worst = 0;
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
          const uint8_t* p = &out[size_t(y) * rowBytes + 4 * x];
          const Rgb& c = b.want[size_t(y) * s.w + x];
          ASSERT_EQ(p[0], 0xFF) << x << "," << y;
          worst = std::max({worst, std::abs(p[1] - c.r), std::abs(p[2] - c.g), std::abs(p[3] - c.b)});
        }
      EXPECT_LE(worst, b.tolerance);
      for (int y = 0; y < s.h; ++y)  // what lies past each row is left alone
        EXPECT_EQ(out[size_t(y) * rowBytes + s.w * 4], 0x55);
    }
}

// The largest difference of the frame's pixels from `want`; the alpha must be opaque.
int Worst(const std::vector<uint8_t>& out, int rowBytes, const std::vector<Rgb>& want, int w, int h) {
  int worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &out[size_t(y) * rowBytes + 4 * x];
      const Rgb& c = want[size_t(y) * w + x];
      if (p[0] != 0xFF) return 256;
      worst = std::max({worst, std::abs(p[1] - c.r), std::abs(p[2] - c.g), std::abs(p[3] - c.b)});
    }
  return worst;
}

// HD capture cards and webcams give BT.709, some at full range: each Y'CbCr layout in
// each matrix and range comes out in the colours that standard gives, far from what
// BT.601 at limited range would have made of it. Packed 4:2:2 also as the
// compressors' own frame kinds, which cameras' YUYV and UYVY frames arrive as.
TEST(Formats, YcbcrFramesDecodeInTheirOwnMatrixAndRange) {
  const YcbcrColour colours[] = {{YcbcrMatrix::Bt601, true},  {YcbcrMatrix::Bt709, false},
                                 {YcbcrMatrix::Bt709, true},  {YcbcrMatrix::Bt2020, false},
                                 {YcbcrMatrix::Bt2020, true}};
  struct Size {
    int w, h, pad;
  } sizes[] = {{18, 35, 12}, {1029, 3, 5}};
  for (const Layout& l : kLayouts) {
    if (l.shape != Shape::Packed422 && l.shape != Shape::Semi && l.shape != Shape::Planar) continue;
    for (YcbcrColour c : colours)
      for (Size s : sizes) {
        SCOPED_TRACE(std::string(l.name) + " matrix " + std::to_string(int(c.matrix)) + (c.full_range ? " full" : " limited") +
                     " " + std::to_string(s.w) + "x" + std::to_string(s.h));
        Built b = Build(l, s.w, s.h, s.pad, c);
        const std::vector<Rgb> asBt601 = Build(l, s.w, s.h, s.pad).want;
        const int rowBytes = s.w * 4;
        std::vector<uint8_t> out(size_t(rowBytes) * s.h);
        std::vector<RawFrame> kinds = {b.frame};
        if (l.shape == Shape::Packed422) {
          kinds.push_back(b.frame);
          kinds.back().type = l.fourcc == Code("YUYV") ? FourCC("yuvs") : FourCC("2vuy");
        }
        for (const RawFrame& f : kinds) {
          std::fill(out.begin(), out.end(), 0);
          ASSERT_EQ(cap::convert_frame(f, out.data(), rowBytes), noErr);
          EXPECT_LE(Worst(out, rowBytes, b.want, s.w, s.h), b.tolerance);
          EXPECT_GE(Worst(out, rowBytes, asBt601, s.w, s.h), 12);
        }
      }
  }
}

TEST(Formats, FramesThatHoldTooLittleAreBadDataAndUnknownLayoutsAreNotConverted) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    Built b = Build(l, 6, 4, 2);
    std::vector<uint8_t> out(6 * 4 * 4);
    RawFrame f = b.frame;
    f.size -= size_t(f.stride);  // a row short
    EXPECT_EQ(cap::convert_frame(f, out.data(), 6 * 4), codecBadDataErr);
    f = b.frame;
    f.stride = 1;  // shorter than a row
    EXPECT_EQ(cap::convert_frame(f, out.data(), 6 * 4), codecBadDataErr);
    if (l.apart) {
      f = b.frame;
      f.chroma[0].size -= size_t(f.chroma[0].stride);
      EXPECT_EQ(cap::convert_frame(f, out.data(), 6 * 4), codecBadDataErr);
      f = b.frame;
      f.chroma[0] = {};
      EXPECT_EQ(cap::convert_frame(f, out.data(), 6 * 4), codecBadDataErr);
    }
    f = b.frame;
    EXPECT_EQ(cap::convert_frame(f, out.data(), 6 * 4 - 1), codecBadDataErr);  // rows too narrow
  }
  for (uint32_t other : {Code("BA81"), Code("H264"), Code("HSV3"), 0u}) {
    EXPECT_FALSE(cap::convertible_fourcc(other));
    std::vector<uint8_t> data(64), out(64);
    RawFrame f{cap::kOtherFrame, other, data.data(), data.size(), 2, 2, 4, -1};
    EXPECT_EQ(cap::convert_frame(f, out.data(), 8), noCodecErr);
  }
}

// --- Huffman tables ---

TEST(HuffmanTables, TheStandardTablesGoInBeforeTheScanWhereAWebcamLeftThemOut) {
  tjhandle tj = tjInitDecompress();
  for (int sub : {TJSAMP_422, TJSAMP_420, TJSAMP_GRAY}) {
    SCOPED_TRACE(sub);
    // The encoder codes with the standard tables and writes them; webcams leave them out.
    const auto full = capture_test::Jpeg(64, 48, sub);
    std::vector<uint8_t> tables;
    const auto bare = capture_test::WithoutHuffman(full, &tables);
    ASSERT_LT(bare.size(), full.size());
    const uint8_t* data = bare.data();
    size_t size = bare.size();
    std::vector<uint8_t> out;
    ASSERT_TRUE(cap::complete_huffman_tables(&data, &size, out));
    EXPECT_EQ(data, out.data());
    ASSERT_EQ(size, out.size());
    // One segment where the scan began, holding what the encoder's segments held.
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < tables.size();) {
      const size_t len = size_t(tables[i + 2]) << 8 | tables[i + 3];
      payload.insert(payload.end(), tables.begin() + long(i + 4), tables.begin() + long(i + 2 + len));
      i += 2 + len;
    }
    std::vector<uint8_t> segment = {0xFF, 0xC4, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
    segment.insert(segment.end(), payload.begin(), payload.end());
    const uint8_t sosMarker[] = {0xFF, 0xDA};
    auto scan = std::search(bare.begin(), bare.end(), std::begin(sosMarker), std::end(sosMarker));
    std::vector<uint8_t> want(bare.begin(), scan);
    want.insert(want.end(), segment.begin(), segment.end());
    want.insert(want.end(), scan, bare.end());
    EXPECT_EQ(out, want);
    // It decodes to the very pixels of the frame as encoded.
    std::vector<uint8_t> a(64 * 48 * 4), b(64 * 48 * 4);
    ASSERT_EQ(tjDecompress2(tj, full.data(), full.size(), a.data(), 64, 0, 48, TJPF_ARGB, 0), 0);
    ASSERT_EQ(tjDecompress2(tj, out.data(), out.size(), b.data(), 64, 0, 48, TJPF_ARGB, 0), 0);
    EXPECT_EQ(a, b);
    // Frame after frame into the same buffer: it keeps its memory.
    const uint8_t* before = out.data();
    data = bare.data(), size = bare.size();
    ASSERT_TRUE(cap::complete_huffman_tables(&data, &size, out));
    EXPECT_EQ(out.data(), before);
  }
  tjDestroy(tj);
}

TEST(HuffmanTables, FramesThatHaveTheirTablesOrAreNoSequentialJpegStayAsTheyAre) {
  const auto full = capture_test::Jpeg(32, 16, TJSAMP_420);
  std::vector<uint8_t> progressive;  // its scans define their tables between them
  {
    std::vector<uint8_t> argb(32 * 16 * 4, 0x80);
    tjhandle tj = tjInitCompress();
    unsigned char* j = nullptr;
    unsigned long n = 0;
    ASSERT_EQ(tjCompress2(tj, argb.data(), 32, 0, 16, TJPF_ARGB, &j, &n, TJSAMP_420, 80, TJFLAG_PROGRESSIVE), 0);
    progressive = capture_test::WithoutHuffman(std::vector<uint8_t>(j, j + n));
    tjFree(j);
    tjDestroy(tj);
  }
  const auto bare = capture_test::WithoutHuffman(full);
  const std::vector<uint8_t> cut(bare.begin(), bare.begin() + 40);  // ends inside the headers
  const std::vector<uint8_t> notJpeg = {0x89, 'P', 'N', 'G', 0, 0, 0, 0};
  for (const std::vector<uint8_t>* frame : std::initializer_list<const std::vector<uint8_t>*>{&full, &progressive, &cut, &notJpeg}) {
    const uint8_t* data = frame->data();
    size_t size = frame->size();
    std::vector<uint8_t> out;
    EXPECT_FALSE(cap::complete_huffman_tables(&data, &size, out));
    EXPECT_EQ(data, frame->data());
    EXPECT_EQ(size, frame->size());
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
