// Device frames in the layouts cameras and capture cards hand out, turned into bytes
// A, R, G, B: packed 4:2:2, semi-planar and planar 4:2:0 Y'CbCr (BT.601, limited
// range), 24-bit and 16-bit RGB, and greys of 8 to 16 bits. Every plane keeps its own
// row stride, since drivers pad rows; a multi-planar buffer's chroma planes may lie in
// buffers of their own. Nothing is allocated.
//
// libyuv writes its "ARGB" (bytes B, G, R, A); a band of rows at a time is written and
// reordered while it is still in cache. Layouts libyuv can write in our order directly
// skip that step.
#include "capture/devices/backend.h"

#include <libyuv.h>

#include <algorithm>

namespace capvox::platform::capture {
namespace {

constexpr uint32_t Code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
constexpr uint32_t kBigEndian = 1u << 31;  // V4L2's mark of a format's big-endian form

enum class Kind { Yuyv, Uyvy, Nv12, Nv21, I420, Yv12, Rgb24, Bgr24, Rgb565, Grey, Grey16 };

struct Layout {
  uint32_t fourcc;
  Kind kind;
  bool apart = false;  // the chroma planes in buffers of their own
  int bits = 8;        // greys: significant bits of each 16-bit sample
  bool big = false;    // 16-bit greys stored high byte first
};

constexpr Layout kLayouts[] = {
    {Code("YUYV"), Kind::Yuyv},
    {Code("UYVY"), Kind::Uyvy},
    {Code("NV12"), Kind::Nv12},
    {Code("NV21"), Kind::Nv21},
    {Code("NM12"), Kind::Nv12, true},
    {Code("NM21"), Kind::Nv21, true},
    {Code("YU12"), Kind::I420},
    {Code("YV12"), Kind::Yv12},
    {Code("YM12"), Kind::I420, true},
    {Code("YM21"), Kind::Yv12, true},
    {Code("RGB3"), Kind::Rgb24},
    {Code("BGR3"), Kind::Bgr24},
    {Code("RGBP"), Kind::Rgb565},
    {Code("GREY"), Kind::Grey},
    {Code("Y10 "), Kind::Grey16, false, 10},
    {Code("Y12 "), Kind::Grey16, false, 12},
    {Code("Y16 "), Kind::Grey16, false, 16},
    {Code("Y16 ") | kBigEndian, Kind::Grey16, false, 16, true},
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
// V4L2 gives them: the luma's for interleaved CbCr, half of it for planar.
bool planes_of(const Layout& l, const RawFrame& f, PlaneView p[3]) {
  const int w = f.width, h = f.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t first = row_bytes(l.kind, w);
  const int stride = f.stride > 0 ? f.stride : int(first);
  const bool semi = l.kind == Kind::Nv12 || l.kind == Kind::Nv21;
  const bool planar = semi || l.kind == Kind::I420 || l.kind == Kind::Yv12;
  p[0] = {f.data, stride};
  if (!planar) return fits(f.size, stride, first, h);
  const int chromaPlanes = semi ? 1 : 2;
  const size_t chromaBytes = semi ? size_t(cw) * 2 : size_t(cw);
  if (l.apart) {
    if (!fits(f.size, stride, first, h)) return false;
    for (int i = 0; i < chromaPlanes; ++i) {
      const Plane& c = f.chroma[i];
      const int cs = c.stride > 0 ? c.stride : int(chromaBytes);
      if (!c.data || !fits(c.size, cs, chromaBytes, ch)) return false;
      p[1 + i] = {c.data, cs};
    }
    return true;
  }
  const int cs = semi ? stride : stride / 2;
  if (size_t(cs) < chromaBytes) return false;
  const size_t luma = size_t(stride) * size_t(h), chroma = size_t(cs) * size_t(ch);
  if (f.size < luma + (chromaPlanes - 1) * chroma + size_t(cs) * size_t(ch - 1) + chromaBytes) return false;
  for (int i = 0; i < chromaPlanes; ++i) p[1 + i] = {f.data + luma + size_t(i) * chroma, cs};
  return true;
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

// Rows [y0, y1) of the frame, through libyuv.
void convert_band(Kind k, const PlaneView p[3], uint8_t* dst, int rowBytes, int w, int y0, int y1) {
  const int rows = y1 - y0;
  auto at = [&](int i, int row) { return p[i].data + size_t(row) * p[i].stride; };
  const int c0 = y0 / 2;
  bool reorder = true;
  switch (k) {
    case Kind::Yuyv: libyuv::YUY2ToARGB(at(0, y0), p[0].stride, dst, rowBytes, w, rows); break;
    case Kind::Uyvy: libyuv::UYVYToARGB(at(0, y0), p[0].stride, dst, rowBytes, w, rows); break;
    case Kind::Nv12:
      libyuv::NV12ToARGB(at(0, y0), p[0].stride, at(1, c0), p[1].stride, dst, rowBytes, w, rows);
      break;
    case Kind::Nv21:
      libyuv::NV21ToARGB(at(0, y0), p[0].stride, at(1, c0), p[1].stride, dst, rowBytes, w, rows);
      break;
    case Kind::I420:  // libyuv's "BGRA" is bytes A, R, G, B
      libyuv::I420ToBGRA(at(0, y0), p[0].stride, at(1, c0), p[1].stride, at(2, c0), p[2].stride, dst, rowBytes, w,
                         rows);
      reorder = false;
      break;
    case Kind::Yv12:  // V before U
      libyuv::I420ToBGRA(at(0, y0), p[0].stride, at(2, c0), p[2].stride, at(1, c0), p[1].stride, dst, rowBytes, w,
                         rows);
      reorder = false;
      break;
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
  for (int y = 0; y < h; y += kBand)
    convert_band(l->kind, p, dst + size_t(y) * rowBytes, rowBytes, w, y, std::min(h, y + kBand));
  return noErr;
}

}  // namespace capvox::platform::capture
