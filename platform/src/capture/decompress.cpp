// Image decompression sequences: "raw " (32-bit A, R, G, B or 24-bit R, G, B by the
// description's depth), "jpeg" (libjpeg in bands, format/jpeg_strips.h; TurboJPEG for colour
// spaces other than Y, Cb, Cr and grey), "2vuy" and "yuvs" (libyuv), scaled by a
// scale-and-translate matrix into a 32-bit GWorld.
//
// Each frame is decoded into scratch first and only then scaled or copied into the
// destination, so corrupt data leaves the destination as it was. The scratch belongs
// to the thread and is shared by every sequence, since one decode runs at a time: after
// the first frame of the largest size, no frame allocates.
// Destinations of depth 24, 16 or 8 are refused with paramErr, as are matrices that
// rotate, skew or mirror, masks, and transfer modes other than copy.
#include "capture/internal.h"
#include "capture/format/jpeg_strips.h"

#include "qd_internal.h"
#include "trace.h"

#include <turbojpeg.h>
#include <libyuv.h>

#include <algorithm>
#include <cstring>

namespace capvox::platform::capture {
namespace {

constexpr Fixed kFixedOne = 1 << 16;
constexpr Fixed kFractOne = 1 << 30;
constexpr int16_t kDitherCopy = 64;

struct Sequence {
  OSType codec = 0;
  int16_t depth = 0;
  int width = 0, height = 0;  // of the image
  Rect src{};                 // part of the image drawn
  CGrafPtr port = nullptr;
  uint64_t portGeneration = 0;  // a world made later at the same address is another port
  Rect dst{};                 // in the port's coordinates, before clipping
  jpeg::Plan plan;              // "jpeg" in bands
  tjhandle tj = nullptr;        // "jpeg" in other colour spaces, made when one comes
  int scaledW = 0, scaledH = 0;  // its TurboJPEG scale, chosen by size at the start
  bool opaque() const { return codec != FourCC("raw ") || depth != 32; }
  ~Sequence() {
    if (tj) tjDestroy(tj);
  }
};

Table<Sequence>& sequences() {
  static auto* t = new Table<Sequence>(Kind::Sequence);
  return *t;
}

[[maybe_unused]] const bool registered = [] {
  on_reset([] {
    for (auto& [id, s] : sequences().items()) {
      sequences().remove(id);
      count_live("sequence", -1);
    }
  });
  return true;
}();

// Packed pixels, shared by every sequence of the thread.
struct Packed {
  std::vector<uint8_t> decoded;  // A, R, G, B, packed rows
  std::vector<uint8_t> scaled;   // for destinations clipped by the port
};
Packed& packed() {
  thread_local Packed p;
  return p;
}

int w_of(const Rect& r) { return r.right - r.left; }
int h_of(const Rect& r) { return r.bottom - r.top; }

// Decodes the whole image into packed().decoded at s.width x s.height, or at a
// TurboJPEG scale when the destination is at most half the source both ways. Returns
// the size decoded through *outW, *outH.
OSErr decode(Sequence& s, const uint8_t* data, int32_t size, int* outW, int* outH) {
  const int w = s.width, h = s.height;
  std::vector<uint8_t>& out = packed().decoded;
  if (s.codec == FourCC("raw ")) {
    int bpp = s.depth == 24 ? 3 : 4;
    if (int64_t(size) < int64_t(w) * h * bpp) return codecBadDataErr;
    out.resize(size_t(w) * h * 4);
    if (bpp == 4) {
      std::memcpy(out.data(), data, out.size());
    } else {
      for (size_t i = 0, n = size_t(w) * h; i < n; ++i) {
        out[i * 4] = 0xFF;
        std::memcpy(&out[i * 4 + 1], data + i * 3, 3);
      }
    }
    *outW = w, *outH = h;
    return noErr;
  }
  if (s.codec == FourCC("2vuy") || s.codec == FourCC("yuvs")) {
    int stride = ((w + 1) / 2) * 4;
    if (int64_t(size) < int64_t(stride) * h) return codecBadDataErr;
    out.resize(size_t(w) * h * 4);
    // To libyuv "ARGB" (B, G, R, A), then in place to A, R, G, B.
    if (s.codec == FourCC("yuvs"))
      libyuv::YUY2ToARGB(data, stride, out.data(), w * 4, w, h);
    else
      libyuv::UYVYToARGB(data, stride, out.data(), w * 4, w, h);
    libyuv::ARGBToBGRA(out.data(), w * 4, out.data(), w * 4, w, h);
    *outW = w, *outH = h;
    return noErr;
  }
  // "jpeg", the packed way: A, R, G, B at the scaled size.
  if (!s.tj && !(s.tj = tjInitDecompress())) return memFullErr;
  out.resize(size_t(s.scaledW) * s.scaledH * 4);
  if (tjDecompress2(s.tj, data, static_cast<unsigned long>(size), out.data(), s.scaledW, s.scaledW * 4,
                    s.scaledH, TJPF_ARGB, TJFLAG_STOPONWARNING | TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE) != 0)
    return codecBadDataErr;
  *outW = s.scaledW, *outH = s.scaledH;
  return noErr;
}

// The smallest of 1/2, 1/4 and 1/8 whose image still covers the destination: the
// factors with fast IDCTs (3/8 measured slower than a full decode).
void choose_jpeg_scale(Sequence& s) {
  const int w = s.width, h = s.height;
  int dw = w, dh = h;
  const int wantW = w_of(s.dst), wantH = h_of(s.dst);
  const int sw = w_of(s.src), sh = h_of(s.src);
  if (wantW * 2 <= sw && wantH * 2 <= sh) {
    int n;
    tjscalingfactor* f = tjGetScalingFactors(&n);
    for (int i = 0; f && i < n; ++i) {
      if (f[i].num != 1 || (f[i].denom != 2 && f[i].denom != 4 && f[i].denom != 8)) continue;
      int cw = TJSCALED(w, f[i]), chh = TJSCALED(h, f[i]);
      int csw = TJSCALED(sw, f[i]), csh = TJSCALED(sh, f[i]);
      if (csw >= wantW && csh >= wantH && cw * chh < dw * dh) dw = cw, dh = chh;
    }
  }
  s.scaledW = dw, s.scaledH = dh;
}

// The part of the scaled pixels (the whole destination rectangle) that falls inside
// the port.
void copy_visible(const Sequence& s, const qd::GWorldInfo& gw, int x0, int y0, int x1, int y1) {
  const int ow = w_of(s.dst);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* from = packed().scaled.data() + (size_t(y - s.dst.top) * ow + size_t(x0 - s.dst.left)) * 4;
    uint8_t* to = gw.base + size_t(y - gw.bounds.top) * gw.rowBytes + size_t(x0 - gw.bounds.left) * 4;
    std::memcpy(to, from, size_t(x1 - x0) * 4);
  }
}

}  // namespace
}  // namespace capvox::platform::capture

using namespace capvox::platform;
using namespace capvox::platform::capture;

extern "C" {

void RectMatrix(MatrixRecord* matrix, const Rect* srcRect, const Rect* dstRect) {
  record("RectMatrix", {v(matrix), v(srcRect), v(dstRect)});
  if (!matrix || !srcRect || !dstRect) return;
  std::memset(matrix, 0, sizeof *matrix);
  int sw = w_of(*srcRect), sh = h_of(*srcRect);
  int64_t sx = sw ? (int64_t(w_of(*dstRect)) << 16) / sw : kFixedOne;
  int64_t sy = sh ? (int64_t(h_of(*dstRect)) << 16) / sh : kFixedOne;
  matrix->matrix[0][0] = static_cast<Fixed>(sx);
  matrix->matrix[1][1] = static_cast<Fixed>(sy);
  // Row vectors: [x y 1] x M, so the translation is the last row.
  matrix->matrix[2][0] = static_cast<Fixed>((int64_t(dstRect->left) << 16) - srcRect->left * sx);
  matrix->matrix[2][1] = static_cast<Fixed>((int64_t(dstRect->top) << 16) - srcRect->top * sy);
  matrix->matrix[2][2] = kFractOne;
}

OSErr DecompressSequenceBegin(ImageSequence* seqID, ImageDescriptionHandle desc, CGrafPtr port, GDHandle gdh,
                              const Rect* srcRect, MatrixRecord* matrix, int16_t mode, RgnHandle mask,
                              CodecFlags flags, CodecQ accuracy, DecompressorComponent codec) {
  PLATFORM_ENTER(OSErr, "DecompressSequenceBegin", v(seqID), v(desc), v(port), v(gdh), v(srcRect), v(matrix), v(mode),
                 v(mask), v(flags), v(accuracy), v(codec));
  if (!seqID) return paramErr;
  *seqID = 0;
  if (!desc || !*desc) return nilHandleErr;
  if (GetHandleSize(reinterpret_cast<Handle>(desc)) < Size(sizeof(ImageDescription))) return paramErr;
  ImageDescription d;
  std::memcpy(&d, *desc, sizeof d);
  if (d.idSize < int32_t(sizeof d) || d.width <= 0 || d.height <= 0) return paramErr;
  if (!known_decompressor(d.cType)) return noCodecErr;
  if (d.cType == FourCC("raw ") && d.depth != 32 && d.depth != 24) return noCodecErr;
  if (codec != anyCodec && codec != bestSpeedCodec && codec != 0xFFFFFFFEu && codec != 0xFFFFFFFDu) return noCodecErr;
  if (!port) port = qd::current_port();
  qd::GWorldInfo gw;
  if (!port || !qd::info(port, &gw)) return paramErr;
  if (gw.depth != 32) return paramErr;
  if (mask || (mode != srcCopy && mode != kDitherCopy)) return paramErr;

  Rect src{0, 0, d.height, d.width};
  if (srcRect) {
    if (srcRect->left < 0 || srcRect->top < 0 || srcRect->right > d.width || srcRect->bottom > d.height ||
        w_of(*srcRect) <= 0 || h_of(*srcRect) <= 0)
      return paramErr;
    src = *srcRect;
  }
  // Scale and translate only.
  int64_t sx = kFixedOne, sy = kFixedOne, tx = 0, ty = 0;
  if (matrix) {
    const auto& m = matrix->matrix;
    if (m[0][1] || m[1][0] || m[0][2] || m[1][2] || (m[2][2] != kFractOne && m[2][2] != kFixedOne)) return paramErr;
    sx = m[0][0], sy = m[1][1], tx = m[2][0], ty = m[2][1];
    if (sx <= 0 || sy <= 0) return paramErr;
  }
  // Where the source rectangle lands, rounded to whole pixels.
  auto map = [](int64_t p, int64_t scale, int64_t off) { return (p * scale + off + 0x8000) >> 16; };
  int64_t l = map(src.left, sx, tx), t = map(src.top, sy, ty);
  int64_t r = map(src.right, sx, tx), b = map(src.bottom, sy, ty);
  if (r - l <= 0 || b - t <= 0 || r - l > 16384 || b - t > 16384 || l < INT16_MIN || r > INT16_MAX ||
      t < INT16_MIN || b > INT16_MAX)
    return paramErr;

  auto seq = std::make_shared<Sequence>();
  seq->codec = d.cType;
  seq->depth = d.depth;
  seq->width = d.width;
  seq->height = d.height;
  seq->src = src;
  seq->port = port;
  seq->portGeneration = gw.generation;
  seq->dst = Rect{int16_t(t), int16_t(l), int16_t(b), int16_t(r)};
  if (d.cType == FourCC("jpeg")) {
    choose_jpeg_scale(*seq);
    jpeg::Plan& p = seq->plan;
    p.imageW = d.width, p.imageH = d.height;
    p.srcL = src.left, p.srcT = src.top, p.srcW = w_of(src), p.srcH = h_of(src);
    p.outW = w_of(seq->dst), p.outH = h_of(seq->dst);
    p.scale = jpeg::choose_scale(p.srcW, p.srcH, p.outW, p.outH);
  }
  uint32_t id = sequences().add(seq);
  if (!id) return memFullErr;
  count_live("sequence", 1);
  *seqID = id;
  return noErr;
}

OSErr DecompressSequenceFrameS(ImageSequence seqID, Ptr data, int32_t dataSize, CodecFlags inFlags,
                               CodecFlags* outFlags, ICMCompletionProcRecordPtr asyncCompletionProc) {
  PLATFORM_ENTER(OSErr, "DecompressSequenceFrameS", v(seqID), v(data), v(dataSize), v(inFlags), v(outFlags),
                 v(asyncCompletionProc));
  auto seq = sequences().get(seqID);
  if (!seq) return paramErr;
  if (outFlags) *outFlags = 0;
  if (!data || dataSize <= 0) return codecBadDataErr;
  Sequence& s = *seq;
  // The port may have been disposed since the sequence began, and its address given
  // to a new world.
  qd::GWorldInfo gw;
  if (!qd::info(s.port, &gw) || gw.generation != s.portGeneration || gw.depth != 32) return paramErr;

  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  int ow = w_of(s.dst), oh = h_of(s.dst);
  int x0 = std::max<int>(s.dst.left, gw.bounds.left), y0 = std::max<int>(s.dst.top, gw.bounds.top);
  int x1 = std::min<int>(s.dst.right, gw.bounds.right), y1 = std::min<int>(s.dst.bottom, gw.bounds.bottom);
  const bool whole = x0 == s.dst.left && y0 == s.dst.top && x1 == s.dst.right && y1 == s.dst.bottom;
  uint8_t* base = gw.base;

  if (s.codec == FourCC("jpeg")) {
    if (x0 >= x1 || y0 >= y1) return noErr;  // nothing of it falls inside the port
    uint8_t* dst = base + size_t(y0 - gw.bounds.top) * gw.rowBytes + size_t(x0 - gw.bounds.left) * 4;
    switch (jpeg::decode(s.plan, bytes, size_t(dataSize), dst, gw.rowBytes, x0 - s.dst.left, y0 - s.dst.top,
                         x1 - s.dst.left, y1 - s.dst.top)) {
      case jpeg::Result::Done: return noErr;
      case jpeg::Result::BadData: return codecBadDataErr;
      case jpeg::Result::NotPlanar: break;  // decoded packed below
    }
  }

  int dw, dh;
  if (OSErr e = decode(s, bytes, dataSize, &dw, &dh)) return e;
  // The source rectangle in decoded pixels.
  int sl = s.src.left * dw / s.width, st = s.src.top * dh / s.height;
  int sw = std::max(1, w_of(s.src) * dw / s.width), sh = std::max(1, h_of(s.src) * dh / s.height);
  const uint8_t* src = packed().decoded.data() + (size_t(st) * dw + sl) * 4;

  if (x0 >= x1 || y0 >= y1) return noErr;  // nothing of it falls inside the port
  if (whole) {
    uint8_t* dst = base + size_t(y0 - gw.bounds.top) * gw.rowBytes + size_t(x0 - gw.bounds.left) * 4;
    scale_argb(src, dw * 4, sw, sh, dst, gw.rowBytes, ow, oh, s.opaque());
    return noErr;
  }
  std::vector<uint8_t>& scaled = packed().scaled;
  scaled.resize(size_t(ow) * oh * 4);
  scale_argb(src, dw * 4, sw, sh, scaled.data(), ow * 4, ow, oh, s.opaque());
  copy_visible(s, gw, x0, y0, x1, y1);
  return noErr;
}

OSErr CDSequenceEnd(ImageSequence seqID) {
  record("CDSequenceEnd", {v(seqID)});
  if (!sequences().remove(seqID)) return paramErr;
  count_live("sequence", -1);
  return noErr;
}

}  // extern "C"
