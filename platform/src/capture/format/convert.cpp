// Device frames in the layouts cameras and capture cards hand out, turned into bytes
// A, R, G, B: packed 4:2:2, and semi-planar and planar 4:2:0, 4:2:2 and 4:4:4 Y'CbCr
// (in the frame's matrix and range: BT.601, BT.709 or BT.2020, limited or full), 24-bit
// and 16-bit RGB, and greys of 8 to 16 bits. Every plane keeps its own row stride,
// since drivers pad rows; a multi-planar buffer's chroma planes may lie in buffers of
// their own. Nothing is allocated. frame_to_argb, at the end, takes any kind of frame
// a device gives (JPEG through TurboJPEG) into a scratch buffer.
//
// libyuv writes its "ARGB" (bytes B, G, R, A); a band of rows at a time is written and
// reordered while it is still in cache. Layouts libyuv can write in our order directly
// skip that step: its "RGBA" (bytes A, B, G, R) fed V for U, with the matrix's
// V-for-U form, comes out as A, R, G, B.
#include "capture/format/convert.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace capvox::platform::capture {
namespace {

constexpr uint32_t Code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
constexpr uint32_t kBigEndian = 1u << 31;  // V4L2's mark of a format's big-endian form

// Yuv: a luma plane, then chroma subsampled by `xsub` across and `ysub` down, in one
// plane of interleaved pairs or in two planes.
enum class Kind { Yuyv, Uyvy, Yuv, Rgb24, Bgr24, Rgb565, Grey, Grey16 };

struct Layout {
  uint32_t fourcc;
  Kind kind;
  int xsub = 2, ysub = 2;
  int chroma = 0;      // Yuv: chroma planes, 1 (CbCr pairs) or 2
  bool vu = false;     // Yuv: Cr before Cb
  bool apart = false;  // the chroma planes in buffers of their own
  int bits = 8;        // greys: significant bits of each 16-bit sample
  bool big = false;    // 16-bit greys stored high byte first
};

constexpr Layout Yuv(const char (&code)[5], int xsub, int ysub, int chroma, bool vu, bool apart = false) {
  return {Code(code), Kind::Yuv, xsub, ysub, chroma, vu, apart};
}
constexpr Layout Other(const char (&code)[5], Kind kind, int bits = 8, bool big = false) {
  return {Code(code) | (big ? kBigEndian : 0), kind, 2, 2, 0, false, false, bits, big};
}

// In the order a device's formats are preferred after MJPEG and packed 4:2:2.
constexpr Layout kLayouts[] = {
    Other("YUYV", Kind::Yuyv),
    Other("UYVY", Kind::Uyvy),
    Yuv("NV12", 2, 2, 1, false),
    Yuv("NV21", 2, 2, 1, true),
    Yuv("NM12", 2, 2, 1, false, true),
    Yuv("NM21", 2, 2, 1, true, true),
    Yuv("YU12", 2, 2, 2, false),
    Yuv("YV12", 2, 2, 2, true),
    Yuv("YM12", 2, 2, 2, false, true),
    Yuv("YM21", 2, 2, 2, true, true),
    Yuv("NV16", 2, 1, 1, false),
    Yuv("NV61", 2, 1, 1, true),
    Yuv("NM16", 2, 1, 1, false, true),
    Yuv("NM61", 2, 1, 1, true, true),
    Yuv("422P", 2, 1, 2, false),
    Yuv("YM16", 2, 1, 2, false, true),
    Yuv("YM61", 2, 1, 2, true, true),
    Yuv("NV24", 1, 1, 1, false),
    Yuv("NV42", 1, 1, 1, true),
    Yuv("YM24", 1, 1, 2, false, true),
    Yuv("YM42", 1, 1, 2, true, true),
    Other("RGB3", Kind::Rgb24),
    Other("BGR3", Kind::Bgr24),
    Other("RGBP", Kind::Rgb565),
    Other("GREY", Kind::Grey),
    Other("Y10 ", Kind::Grey16, 10),
    Other("Y12 ", Kind::Grey16, 12),
    Other("Y16 ", Kind::Grey16, 16),
    Other("Y16 ", Kind::Grey16, 16, true),
};

const Layout* layout_of(uint32_t fourcc) {
  for (const Layout& l : kLayouts)
    if (l.fourcc == fourcc) return &l;
  return nullptr;
}

// Bytes of one row of the first plane.
size_t row_bytes(Kind k, int w) {
  switch (k) {
    case Kind::Yuyv:
    case Kind::Uyvy: return size_t((w + 1) / 2) * 4;
    case Kind::Rgb24:
    case Kind::Bgr24: return size_t(w) * 3;
    case Kind::Rgb565:
    case Kind::Grey16: return size_t(w) * 2;
    default: return size_t(w);
  }
}

struct PlaneView {
  const uint8_t* data;
  int stride;
};

// Whether `rows` rows of `bytes`, `stride` apart, fit in `size`.
bool fits(size_t size, int stride, size_t bytes, int rows) {
  return stride >= 0 && size_t(stride) >= bytes && size >= size_t(stride) * size_t(rows - 1) + bytes;
}

// The frame's planes, checked against what it holds; false when it is cut short.
// Chroma planes that share the first buffer follow the luma plane, with the strides
// V4L2 gives them: the luma's scaled by the chroma row's bytes over the luma width's
// (the same for NV12 and NV16, twice it for NV24, half of it for planar 4:2:x).
bool planes_of(const Layout& l, const RawFrame& f, PlaneView p[3]) {
  const int w = f.width, h = f.height;
  const size_t first = row_bytes(l.kind, w);
  const int stride = f.stride > 0 ? f.stride : int(first);
  p[0] = {f.data, stride};
  if (l.kind != Kind::Yuv) return fits(f.size, stride, first, h);
  const int cw = (w + l.xsub - 1) / l.xsub, ch = (h + l.ysub - 1) / l.ysub;
  const size_t chromaBytes = size_t(cw) * (l.chroma == 1 ? 2 : 1);
  if (l.apart) {
    if (!fits(f.size, stride, first, h)) return false;
    for (int i = 0; i < l.chroma; ++i) {
      const Plane& c = f.chroma[i];
      const int cs = c.stride > 0 ? c.stride : int(chromaBytes);
      if (!c.data || !fits(c.size, cs, chromaBytes, ch)) return false;
      p[1 + i] = {c.data, cs};
    }
    return true;
  }
  const int64_t cs64 = int64_t(stride) * (l.chroma == 1 ? 2 : 1) / l.xsub;
  if (cs64 > INT_MAX || size_t(cs64) < chromaBytes) return false;
  const int cs = int(cs64);
  const size_t luma = size_t(stride) * size_t(h), chroma = size_t(cs) * size_t(ch);
  if (f.size < luma + (l.chroma - 1) * chroma + size_t(cs) * size_t(ch - 1) + chromaBytes) return false;
  for (int i = 0; i < l.chroma; ++i) p[1 + i] = {f.data + luma + size_t(i) * chroma, cs};
  return true;
}

// libyuv's tables of each matrix and range, for Cb before Cr and (its "Yvu" forms)
// the other way round.
const libyuv::YuvConstants* constants_of(YcbcrColour c, bool vu) {
  static const libyuv::YuvConstants* const kTables[3][2][2] = {
      {{&libyuv::kYuvI601Constants, &libyuv::kYvuI601Constants}, {&libyuv::kYuvJPEGConstants, &libyuv::kYvuJPEGConstants}},
      {{&libyuv::kYuvH709Constants, &libyuv::kYvuH709Constants}, {&libyuv::kYuvF709Constants, &libyuv::kYvuF709Constants}},
      {{&libyuv::kYuv2020Constants, &libyuv::kYvu2020Constants}, {&libyuv::kYuvV2020Constants, &libyuv::kYvuV2020Constants}},
  };
  const int m = c.matrix == YcbcrMatrix::Bt709 ? 1 : c.matrix == YcbcrMatrix::Bt2020 ? 2 : 0;
  return kTables[m][c.full_range ? 1 : 0][vu ? 1 : 0];
}

// 16-bit greys, a chunk of a row at a time: the top eight of the significant bits
// picked out (the high bytes themselves for 16 bits), then as 8-bit grey.
void grey16_rows(const uint8_t* src, int stride, uint8_t* dst, int rowBytes, int w, int h, int bits, bool big) {
  constexpr int kChunk = 2048;
  uint8_t grey[kChunk], other[kChunk];
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + size_t(y) * stride;
    uint8_t* d = dst + size_t(y) * rowBytes;
    for (int x = 0; x < w; x += kChunk) {
      const int n = std::min(kChunk, w - x);
      if (bits == 16)  // high bytes: the odd ones little-endian, the even ones big-endian
        libyuv::SplitUVPlane(s + 2 * x, 0, big ? grey : other, 0, big ? other : grey, 0, n, 1);
      else
        libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(s + 2 * x), 0, grey, 0, 1 << (24 - bits), n, 1);
      libyuv::J400ToARGB(grey, 0, d + 4 * x, 0, n, 1);
      libyuv::ARGBToBGRA(d + 4 * x, 0, d + 4 * x, 0, n, 1);
    }
  }
}

constexpr int kBand = 16;  // rows: even, so that each band starts on a chroma row

// libyuv's tables for limited range give blue at most twice the chroma, short of the
// 2.11 and 2.14 BT.709 and BT.2020 call for (saturated blues came out up to 16 levels
// too dark); BT.601's 2.02 is near enough. Those frames are stretched to full range
// first and converted with the full-range tables, which hold their coefficients.
bool stretched(YcbcrColour c) { return !c.full_range && c.matrix != YcbcrMatrix::Bt601; }

// Limited-range samples stretched to all 8 bits: luma (y - 16) * 255/219, chroma about
// 128 by 255/224, both in 7-bit fixed point; what lies outside the range is clipped.
// Luma's products reach 35 611: unsigned, shifted logically; chroma's are signed.
#if defined(__x86_64__)
__attribute__((target("avx2"))) int stretch_avx2(const uint8_t* src, uint8_t* dst, int n, bool chroma) {
  const __m256i zero = _mm256_setzero_si256(), half = _mm256_set1_epi16(64);
  const __m256i gain = _mm256_set1_epi16(chroma ? 146 : 149), bias = _mm256_set1_epi16(chroma ? 128 : 16);
  const __m256i floor = _mm256_set1_epi8(chroma ? 0 : 16);
  int x = 0;
  for (; x + 32 <= n; x += 32) {
    // unpack and pack work within 128-bit lanes: the bytes come out in their order
    const __m256i v = _mm256_max_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x)), floor);
    __m256i lo = _mm256_sub_epi16(_mm256_unpacklo_epi8(v, zero), bias);
    __m256i hi = _mm256_sub_epi16(_mm256_unpackhi_epi8(v, zero), bias);
    lo = _mm256_add_epi16(_mm256_mullo_epi16(lo, gain), half);
    hi = _mm256_add_epi16(_mm256_mullo_epi16(hi, gain), half);
    if (chroma) {
      lo = _mm256_add_epi16(_mm256_srai_epi16(lo, 7), bias);
      hi = _mm256_add_epi16(_mm256_srai_epi16(hi, 7), bias);
    } else {
      lo = _mm256_srli_epi16(lo, 7);
      hi = _mm256_srli_epi16(hi, 7);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_packus_epi16(lo, hi));
  }
  return x;
}
#endif

uint8_t stretched_sample(uint8_t s, bool chroma) {
  const int v = chroma ? 128 + (((s - 128) * 146 + 64) >> 7) : ((std::max<int>(s, 16) - 16) * 149 + 64) >> 7;
  return uint8_t(std::clamp(v, 0, 255));
}

void stretch_row(const uint8_t* src, uint8_t* dst, int n, bool chroma) {
  int x = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) x = stretch_avx2(src, dst, n, chroma);
#endif
  for (; x < n; ++x) dst[x] = stretched_sample(src[x], chroma);
}
void stretch(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int n, int rows, bool chroma) {
  for (int r = 0; r < rows; ++r) stretch_row(src + size_t(r) * srcStride, dst + size_t(r) * dstStride, n, chroma);
}

// A row of `n` pixels of packed 4:2:2 taken apart into planes and stretched at once.
#if defined(__x86_64__)
// 16-bit lanes of samples stretched; chroma clipped to 0..255, luma at most 278.
__attribute__((target("avx2"))) inline __m256i stretch16_avx2(__m256i v, bool chroma) {
  if (chroma) {
    v = _mm256_mullo_epi16(_mm256_sub_epi16(v, _mm256_set1_epi16(128)), _mm256_set1_epi16(146));
    v = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(64)), 7), _mm256_set1_epi16(128));
    return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), _mm256_set1_epi16(255));
  }
  v = _mm256_sub_epi16(_mm256_max_epi16(v, _mm256_set1_epi16(16)), _mm256_set1_epi16(16));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(149)), _mm256_set1_epi16(64)), 7);
}

// 32 pixels at a time: luma and chroma as 16-bit lanes by masking and shifting, packed
// back (packus works within 128-bit lanes, hence the permutes).
__attribute__((target("avx2"))) int packed_stretch_avx2(const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v, int n,
                                                        bool uyvy) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  const __m256i apart = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12,
                                         14, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 32 <= n; x += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * x));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * x + 32));
    const __m256i ya = uyvy ? _mm256_srli_epi16(a, 8) : _mm256_and_si256(a, low);
    const __m256i yb = uyvy ? _mm256_srli_epi16(b, 8) : _mm256_and_si256(b, low);
    const __m256i ca = uyvy ? _mm256_and_si256(a, low) : _mm256_srli_epi16(a, 8);
    const __m256i cb = uyvy ? _mm256_and_si256(b, low) : _mm256_srli_epi16(b, 8);
    const __m256i luma = _mm256_packus_epi16(stretch16_avx2(ya, false), stretch16_avx2(yb, false));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), _mm256_permute4x64_epi64(luma, 0xD8));
    // Bytes Cb Cr Cb Cr ..., each lane's Cb then its Cr, then all Cb before all Cr.
    __m256i chroma = _mm256_packus_epi16(stretch16_avx2(ca, true), stretch16_avx2(cb, true));
    chroma = _mm256_shuffle_epi8(chroma, apart);
    chroma = _mm256_permutevar8x32_epi32(chroma, order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(chroma));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(chroma, 1));
  }
  return x;
}
#endif

void packed_stretch_row(const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v, int n, bool uyvy) {
  int x = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) x = packed_stretch_avx2(src, y, u, v, n, uyvy);
#endif
  const int yo = uyvy ? 1 : 0, co = 1 - yo;
  for (; x < n; x += 2) {
    const uint8_t* q = src + 2 * x;
    y[x] = stretched_sample(q[yo], false);
    if (x + 1 < n) y[x + 1] = stretched_sample(q[yo + 2], false);
    u[x / 2] = stretched_sample(q[co], true);
    v[x / 2] = stretched_sample(q[co + 2], true);
  }
}

// Layouts libyuv has no converter of in the frame's matrix (packed 4:2:2 in any but
// BT.601 limited, CbCr pairs at 4:2:2 and 4:4:4) and frames to be stretched go through
// planar rows: a band's rows, this many pixels of them at a time, taken apart here.
constexpr int kSplitWidth = 512;
struct SplitRows {
  uint8_t y[kBand * kSplitWidth], u[kBand * kSplitWidth], v[kBand * kSplitWidth];
};

struct PlanarRows {
  const uint8_t* y;
  int ys;
  const uint8_t* u;
  int us;
  const uint8_t* v;
  int vs;
};

// Planar rows in A, R, G, B: 4:2:x straight into that order (V fed for U, with the
// matrix's V-for-U form), 4:4:4 reordered.
void planar_to_argb(const PlanarRows& s, int xsub, int ysub, YcbcrColour colour, uint8_t* dst, int rowBytes, int n,
                    int rows) {
  if (xsub == 1) {
    libyuv::I444ToARGBMatrix(s.y, s.ys, s.u, s.us, s.v, s.vs, dst, rowBytes, constants_of(colour, false), n, rows);
    libyuv::ARGBToBGRA(dst, rowBytes, dst, rowBytes, n, rows);
    return;
  }
  (ysub == 2 ? libyuv::I420ToRGBAMatrix : libyuv::I422ToRGBAMatrix)(s.y, s.ys, s.v, s.vs, s.u, s.us, dst, rowBytes,
                                                                    constants_of(colour, true), n, rows);
}

// Rows [y0, y1) of a Y'CbCr frame.
void ycbcr_band(const Layout& l, YcbcrColour colour, const PlaneView p[3], uint8_t* dst, int rowBytes, int w, int y0,
                int y1, SplitRows& split) {
  const int rows = y1 - y0;
  auto at = [&](int i, int row) { return p[i].data + size_t(row) * p[i].stride; };
  const bool packed = l.kind != Kind::Yuv;
  const int xsub = packed ? 2 : l.xsub, ysub = packed ? 1 : l.ysub;
  const int c0 = y0 / ysub, crows = (rows + ysub - 1) / ysub;
  // The chroma: one plane of pairs, or Cb and Cr planes whichever way round they lie.
  const uint8_t *cb = nullptr, *cr = nullptr;
  int cbs = 0, crs = 0;
  if (!packed) {
    const int b = l.chroma == 2 && l.vu ? 2 : 1, r = l.chroma == 2 && l.vu ? 1 : 2;
    cb = at(b, c0), cbs = p[b].stride;
    if (l.chroma == 2) cr = at(r, c0), crs = p[r].stride;
  }
  const bool stretch_it = stretched(colour);
  const YcbcrColour table = stretch_it ? YcbcrColour{colour.matrix, true} : colour;
  if (!stretch_it) {  // libyuv's own converters where it has them
    if (packed && colour == YcbcrColour{}) {
      if (l.kind == Kind::Yuyv) libyuv::YUY2ToARGB(at(0, y0), p[0].stride, dst, rowBytes, w, rows);
      else libyuv::UYVYToARGB(at(0, y0), p[0].stride, dst, rowBytes, w, rows);
      libyuv::ARGBToBGRA(dst, rowBytes, dst, rowBytes, w, rows);
      return;
    }
    if (!packed && l.chroma == 2) {
      planar_to_argb({at(0, y0), p[0].stride, cb, cbs, cr, crs}, xsub, ysub, colour, dst, rowBytes, w, rows);
      return;
    }
    if (!packed && xsub == 2 && ysub == 2) {
      (l.vu ? libyuv::NV21ToARGBMatrix : libyuv::NV12ToARGBMatrix)(at(0, y0), p[0].stride, cb, cbs, dst, rowBytes,
                                                                   constants_of(colour, false), w, rows);
      libyuv::ARGBToBGRA(dst, rowBytes, dst, rowBytes, w, rows);
      return;
    }
  }
  for (int x = 0; x < w; x += kSplitWidth) {
    const int n = std::min(kSplitWidth, w - x), cn = (n + xsub - 1) / xsub, cx = x / xsub, sw = kSplitWidth / xsub;
    PlanarRows s{at(0, y0) + x, p[0].stride, nullptr, 0, nullptr, 0};
    if (packed && stretch_it) {
      for (int r = 0; r < rows; ++r)
        packed_stretch_row(at(0, y0 + r) + 2 * x, split.y + r * kSplitWidth, split.u + r * sw, split.v + r * sw, n,
                           l.kind == Kind::Uyvy);
      planar_to_argb({split.y, kSplitWidth, split.u, sw, split.v, sw}, xsub, ysub, table, dst + 4 * x, rowBytes, n, rows);
      continue;
    }
    if (packed) {
      (l.kind == Kind::Yuyv ? libyuv::YUY2ToI422 : libyuv::UYVYToI422)(at(0, y0) + 2 * x, p[0].stride, split.y,
                                                                        kSplitWidth, split.u, sw, split.v, sw, n, rows);
      s = {split.y, kSplitWidth, split.u, sw, split.v, sw};
    } else if (!cr) {
      libyuv::SplitUVPlane(cb + 2 * cx, cbs, l.vu ? split.v : split.u, sw, l.vu ? split.u : split.v, sw, cn, crows);
      s.u = split.u, s.us = sw, s.v = split.v, s.vs = sw;
    } else {
      s.u = cb + cx, s.us = cbs, s.v = cr + cx, s.vs = crs;
    }
    if (stretch_it) {
      stretch(s.y, s.ys, split.y, kSplitWidth, n, rows, false);
      stretch(s.u, s.us, split.u, sw, cn, crows, true);
      stretch(s.v, s.vs, split.v, sw, cn, crows, true);
      s = {split.y, kSplitWidth, split.u, sw, split.v, sw};
    }
    planar_to_argb(s, xsub, ysub, table, dst + 4 * x, rowBytes, n, rows);
  }
}

// Rows [y0, y1) of the frame, through libyuv.
void convert_band(const Layout& l, YcbcrColour colour, const PlaneView p[3], uint8_t* dst, int rowBytes, int w,
                  int y0, int y1, SplitRows& split) {
  const int rows = y1 - y0;
  auto at = [&](int i, int row) { return p[i].data + size_t(row) * p[i].stride; };
  bool reorder = true;
  switch (l.kind) {
    case Kind::Yuyv:
    case Kind::Uyvy:
    case Kind::Yuv: ycbcr_band(l, colour, p, dst, rowBytes, w, y0, y1, split); return;
    case Kind::Rgb24: libyuv::RAWToARGB(at(0, y0), p[0].stride, dst, rowBytes, w, rows); break;
    case Kind::Bgr24:
      // Bytes B, G, R read as libyuv's "RAW" (R, G, B) come out of its "RGBA" (A, B, G,
      // R) as A, R, G, B.
      libyuv::RAWToRGBA(at(0, y0), p[0].stride, dst, rowBytes, w, rows);
      reorder = false;
      break;
    case Kind::Rgb565: libyuv::RGB565ToARGB(at(0, y0), p[0].stride, dst, rowBytes, w, rows); break;
    case Kind::Grey: libyuv::J400ToARGB(at(0, y0), p[0].stride, dst, rowBytes, w, rows); break;
    case Kind::Grey16: break;  // by rows
  }
  if (reorder) libyuv::ARGBToBGRA(dst, rowBytes, dst, rowBytes, w, rows);
}

}  // namespace

bool convertible_fourcc(uint32_t fourcc) { return layout_of(fourcc) != nullptr; }

bool separate_chroma_planes(uint32_t fourcc) {
  const Layout* l = layout_of(fourcc);
  return l && l->apart;
}

bool ycbcr_fourcc(uint32_t fourcc) {
  const Layout* l = layout_of(fourcc);
  return l && (l->kind == Kind::Yuyv || l->kind == Kind::Uyvy || l->kind == Kind::Yuv);
}

OSErr convert_frame(const RawFrame& f, uint8_t* dst, int rowBytes) {
  uint32_t fourcc = f.fourcc;
  if (f.type == FourCC("yuvs")) fourcc = Code("YUYV");
  else if (f.type == FourCC("2vuy")) fourcc = Code("UYVY");
  else if (f.type != kOtherFrame) return noCodecErr;
  const Layout* l = layout_of(fourcc);
  if (!l) return noCodecErr;
  const int w = f.width, h = f.height;
  PlaneView p[3] = {};
  if (!f.data || w <= 0 || h <= 0 || !dst || rowBytes < w * 4 || !planes_of(*l, f, p)) return codecBadDataErr;
  if (l->kind == Kind::Grey16) {
    grey16_rows(p[0].data, p[0].stride, dst, rowBytes, w, h, l->bits, l->big);
    return noErr;
  }
  SplitRows split;  // on the stack: only the layouts that need it touch it
  for (int y = 0; y < h; y += kBand)
    convert_band(*l, f.colour, p, dst + size_t(y) * rowBytes, rowBytes, w, y, std::min(h, y + kBand), split);
  return noErr;
}

namespace {

tjhandle decompressor() {
  static tjhandle h = tjInitDecompress();  // lives for the process
  return h;
}

}  // namespace

OSErr frame_to_argb(const RawFrame& f, std::vector<uint8_t>& scratch, const uint8_t** pixels, int* rowBytes) {
  const int w = f.width, h = f.height;
  if (!f.data || w <= 0 || h <= 0) return codecBadDataErr;
  if (f.type == kArgbFrame) {
    if (f.stride < w * 4 || f.size < size_t(f.stride) * (h - 1) + size_t(w) * 4) return codecBadDataErr;
    *pixels = f.data;
    *rowBytes = f.stride;
    return noErr;
  }
  scratch.resize(size_t(w) * h * 4);
  *pixels = scratch.data();
  *rowBytes = w * 4;
  uint8_t* out = scratch.data();
  if (f.type == FourCC("jpeg")) {
    tjhandle t = decompressor();
    int jw, jh, sub, cs;
    if (!t || tjDecompressHeader3(t, f.data, static_cast<unsigned long>(f.size), &jw, &jh, &sub, &cs) != 0 ||
        jw != w || jh != h)
      return codecBadDataErr;
    if (tjDecompress2(t, f.data, static_cast<unsigned long>(f.size), out, w, w * 4, h, TJPF_ARGB,
                      TJFLAG_STOPONWARNING | TJFLAG_FASTDCT) != 0)
      return codecBadDataErr;
    return noErr;
  }
  return convert_frame(f, out, w * 4);
}

}  // namespace capvox::platform::capture
