// Image decompression sequences: "raw " (32-bit A, R, G, B or 24-bit R, G, B by the
// description's depth), "jpeg" (TurboJPEG), "2vuy" and "yuvs" (libyuv), scaled by a
// scale-and-translate matrix into a 32-bit GWorld.
//
// Each frame is decoded into the sequence's scratch buffer first and only then scaled
// or copied into the destination, so corrupt data leaves the destination as it was.
// The buffers live as long as the sequence: after the first frame, no frame allocates.
// Destinations of depth 24, 16 or 8 are refused with paramErr, as are matrices that
// rotate, skew or mirror, masks, and transfer modes other than copy.
#include "capture/internal.h"

#include "qd_internal.h"
#include "trace.h"

#include <turbojpeg.h>
#include <libyuv.h>

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
  tjhandle tj = nullptr;
  // "jpeg": the TurboJPEG scale, chosen by size at the start; the way from the scaled
  // decode to the destination, chosen by the subsampling of the first frame.
  int scaledW = 0, scaledH = 0;
  int subsamp = -1, colourspace = -1;
  bool planar = false;
  int planeW[3] = {}, planeH[3] = {};
  std::vector<uint8_t> planes[3];    // Y, Cb, Cr as decoded
  std::vector<uint8_t> resized[3];   // each at the destination's size
  std::vector<uint8_t> decoded;  // A, R, G, B, packed rows
  std::vector<uint8_t> scaled;   // for destinations clipped by the port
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

int w_of(const Rect& r) { return r.right - r.left; }
int h_of(const Rect& r) { return r.bottom - r.top; }

// Decodes the whole image into s.decoded at s.width x s.height, or at a TurboJPEG
// scale when the destination is at most half the source both ways. Returns the size
// decoded through *dw, *dh.
OSErr decode(Sequence& s, const uint8_t* data, int32_t size, int* outW, int* outH) {
  const int w = s.width, h = s.height;
  if (s.codec == FourCC("raw ")) {
    int bpp = s.depth == 24 ? 3 : 4;
    if (int64_t(size) < int64_t(w) * h * bpp) return codecBadDataErr;
    s.decoded.resize(size_t(w) * h * 4);
    if (bpp == 4) {
      std::memcpy(s.decoded.data(), data, s.decoded.size());
    } else {
      for (size_t i = 0, n = size_t(w) * h; i < n; ++i) {
        s.decoded[i * 4] = 0xFF;
        std::memcpy(&s.decoded[i * 4 + 1], data + i * 3, 3);
      }
    }
    *outW = w, *outH = h;
    return noErr;
  }
  if (s.codec == FourCC("2vuy") || s.codec == FourCC("yuvs")) {
    int stride = ((w + 1) / 2) * 4;
    if (int64_t(size) < int64_t(stride) * h) return codecBadDataErr;
    s.decoded.resize(size_t(w) * h * 4);
    // To libyuv "ARGB" (B, G, R, A), then in place to A, R, G, B.
    if (s.codec == FourCC("yuvs"))
      libyuv::YUY2ToARGB(data, stride, s.decoded.data(), w * 4, w, h);
    else
      libyuv::UYVYToARGB(data, stride, s.decoded.data(), w * 4, w, h);
    libyuv::ARGBToBGRA(s.decoded.data(), w * 4, s.decoded.data(), w * 4, w, h);
    *outW = w, *outH = h;
    return noErr;
  }
  // "jpeg", the packed way: A, R, G, B at the scaled size.
  s.decoded.resize(size_t(s.scaledW) * s.scaledH * 4);
  if (tjDecompress2(s.tj, data, static_cast<unsigned long>(size), s.decoded.data(), s.scaledW, s.scaledW * 4,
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

// Which way a "jpeg" sequence decodes, from the first frame's subsampling. Planes
// scaled one by one to the destination and converted once are both faster and closer
// to the source than scaling converted pixels, except where a scaled decode would
// leave the planes less chroma than the destination has pixels: TurboJPEG's packed
// decode keeps the full chroma of a 4:2:0 frame at 1/2, its planar decode does not.
void plan_jpeg(Sequence& s, int subsamp, int colourspace) {
  s.subsamp = subsamp, s.colourspace = colourspace;
  const int ow = w_of(s.dst), oh = h_of(s.dst);
  const bool scaledDown = s.scaledW < s.width;
  s.planar = colourspace == TJCS_GRAY || colourspace == TJCS_YCbCr;
  const int planes = subsamp == TJSAMP_GRAY ? 1 : 3;
  for (int i = 0; i < 3; ++i) {
    s.planeW[i] = i < planes ? tjPlaneWidth(i, s.scaledW, subsamp) : 0;
    s.planeH[i] = i < planes ? tjPlaneHeight(i, s.scaledH, subsamp) : 0;
  }
  if (s.planar && scaledDown && planes == 3) {
    const int chromaW = w_of(s.src) * s.planeW[1] / s.width, chromaH = h_of(s.src) * s.planeH[1] / s.height;
    if (chromaW < ow || chromaH < oh) s.planar = false;
  }
  // Planes the frames no longer have stay empty: their number is the planar way's test.
  for (int i = 0; i < 3; ++i) {
    const bool used = s.planar && i < planes;
    s.planes[i].resize(used ? size_t(s.planeW[i]) * s.planeH[i] : 0);
    s.resized[i].resize(used ? size_t(ow) * oh : 0);
  }
}

// Full-range Y, Cb, Cr (the JPEG matrix) into A, R, G, B, alpha 255, in one pass.
// Values carry 6 bits of fraction; a coefficient above 1 is 1 plus its fraction, so
// every product is a rounded high half (mulhrs) of 16-bit values.
constexpr int16_t kCrToR = 13173;   // 1.402 - 1, of 2^15
constexpr int16_t kCbToG = 11277;   // 0.344136
constexpr int16_t kCrToG = 23401;   // 0.714136
constexpr int16_t kCbToB = 25297;   // 1.772 - 1

inline int mulhrs(int a, int k) { return (a * k + 0x4000) >> 15; }
inline uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

void ycc_row(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out, int from, int w) {
  for (int x = from; x < w; ++x) {
    const int l = y[x] * 64, b = (cb[x] - 128) * 64, r = (cr[x] - 128) * 64;
    out[4 * x] = 0xFF;
    out[4 * x + 1] = clamp8((l + r + mulhrs(r, kCrToR) + 32) >> 6);
    out[4 * x + 2] = clamp8((l - mulhrs(b, kCbToG) - mulhrs(r, kCrToG) + 32) >> 6);
    out[4 * x + 3] = clamp8((l + b + mulhrs(b, kCbToB) + 32) >> 6);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i widen16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) int ycc_row_avx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                                 uint8_t* out, int w) {
  const __m256i mid = _mm256_set1_epi16(128), half = _mm256_set1_epi16(32), top = _mm256_set1_epi16(255);
  const __m256i zero = _mm256_setzero_si256(), alpha = _mm256_set1_epi16(0xFF);
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m256i l = _mm256_slli_epi16(widen16(y + x), 6);
    const __m256i b = _mm256_slli_epi16(_mm256_sub_epi16(widen16(cb + x), mid), 6);
    const __m256i r = _mm256_slli_epi16(_mm256_sub_epi16(widen16(cr + x), mid), 6);
    __m256i R = _mm256_add_epi16(_mm256_add_epi16(l, r), _mm256_mulhrs_epi16(r, _mm256_set1_epi16(kCrToR)));
    __m256i G = _mm256_sub_epi16(_mm256_sub_epi16(l, _mm256_mulhrs_epi16(b, _mm256_set1_epi16(kCbToG))),
                                 _mm256_mulhrs_epi16(r, _mm256_set1_epi16(kCrToG)));
    __m256i B = _mm256_add_epi16(_mm256_add_epi16(l, b), _mm256_mulhrs_epi16(b, _mm256_set1_epi16(kCbToB)));
    R = _mm256_min_epi16(_mm256_max_epi16(_mm256_srai_epi16(_mm256_add_epi16(R, half), 6), zero), top);
    G = _mm256_min_epi16(_mm256_max_epi16(_mm256_srai_epi16(_mm256_add_epi16(G, half), 6), zero), top);
    B = _mm256_min_epi16(_mm256_max_epi16(_mm256_srai_epi16(_mm256_add_epi16(B, half), 6), zero), top);
    // 16-bit A | R << 8 and G | B << 8, interleaved into the bytes A, R, G, B.
    const __m256i ar = _mm256_or_si256(alpha, _mm256_slli_epi16(R, 8));
    const __m256i gb = _mm256_or_si256(G, _mm256_slli_epi16(B, 8));
    const __m256i lo = _mm256_unpacklo_epi16(ar, gb), hi = _mm256_unpackhi_epi16(ar, gb);  // 0-3 8-11, 4-7 12-15
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  return x;
}
#endif

void to_argb_bytes(const uint8_t* const* planes, const int* strides, uint8_t* dst, int rowBytes, int w, int h) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* luma = planes[0] + size_t(y) * strides[0];
    uint8_t* row = dst + size_t(y) * rowBytes;
    if (!planes[1]) {
      for (int x = 0; x < w; ++x) {
        // Bytes 0xFF, g, g, g as one native word.
        const uint32_t g = luma[x];
        const uint32_t px = std::endian::native == std::endian::little ? 0xFFu | g * 0x01010100u
                                                                       : 0xFF000000u | g * 0x010101u;
        std::memcpy(row + size_t(x) * 4, &px, 4);
      }
      continue;
    }
    const uint8_t* cb = planes[1] + size_t(y) * strides[1];
    const uint8_t* cr = planes[2] + size_t(y) * strides[2];
    int done = 0;
#if defined(__x86_64__)
    if (has_avx2()) done = ycc_row_avx2(luma, cb, cr, row, w);
#endif
    ycc_row(luma, cb, cr, row, done, w);
  }
}

// A plane shrunk by 3/2 down and by 2 or 1 across (1280x720 to 640x480, 640x360 to
// 320x240, and their 4:2:2 chroma): each output sample is the mean of the samples it
// covers, so rows 3k, 3k+1 give output row 2k with weights 2:1, and rows 3k+1, 3k+2
// give row 2k+1 with 1:2. libyuv's general filter spent most of the time of a frame on
// this ratio, and does not weigh the rows exactly.
template <int Across>
void shrink_3to2_rows(const uint8_t* heavy, const uint8_t* light, uint8_t* out, int from, int w) {
  constexpr int n = 3 * Across;
  for (int x = from; x < w; ++x) {
    int a = heavy[Across * x], b = light[Across * x];
    if constexpr (Across == 2) a += heavy[2 * x + 1], b += light[2 * x + 1];
    out[x] = uint8_t((2 * a + b + n / 2) / n);
  }
}

#if defined(__x86_64__)
// Sixteen outputs as 16-bit values, from 16 * Across samples of each row.
template <int Across>
__attribute__((target("avx2"))) inline __m256i shrink_3to2_16(const uint8_t* heavy, const uint8_t* light) {
  __m256i a, b;
  if constexpr (Across == 2) {
    const __m256i ones = _mm256_set1_epi8(1);
    a = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(heavy)), ones);
    b = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(light)), ones);
  } else {
    a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(heavy)));
    b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(light)));
  }
  __m256i t = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(a, a), b), _mm256_set1_epi16(3 * Across / 2));
  // t / 6 or t / 3 as a high product; exact for t below 1536 or 768.
  return _mm256_mulhi_epu16(t, _mm256_set1_epi16(Across == 2 ? 10923 : 21846));
}

template <int Across>
__attribute__((target("avx2"))) int shrink_3to2_rows_avx2(const uint8_t* heavy, const uint8_t* light, uint8_t* out,
                                                          int w) {
  int x = 0;
  for (; x + 32 <= w; x += 32) {
    __m256i lo = shrink_3to2_16<Across>(heavy + Across * x, light + Across * x);
    __m256i hi = shrink_3to2_16<Across>(heavy + Across * (x + 16), light + Across * (x + 16));
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), packed);
  }
  return x;
}
#endif

template <int Across>
void shrink_3to2(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int w, int h) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* heavy = src + size_t(heavy_row_3to2(y)) * srcStride;
    const uint8_t* light = src + size_t(light_row_3to2(y)) * srcStride;
    uint8_t* out = dst + size_t(y) * dstStride;
    int done = 0;
#if defined(__x86_64__)
    if (has_avx2()) done = shrink_3to2_rows_avx2<Across>(heavy, light, out, w);
#endif
    shrink_3to2_rows<Across>(heavy, light, out, done, w);
  }
}

void scale_plane(const uint8_t* src, int srcStride, int sw, int sh, uint8_t* dst, int dstStride, int dw, int dh) {
  if (2 * sh == 3 * dh && sw == 2 * dw)
    shrink_3to2<2>(src, srcStride, dst, dstStride, dw, dh);
  else if (2 * sh == 3 * dh && sw == dw)
    shrink_3to2<1>(src, srcStride, dst, dstStride, dw, dh);
  else
    libyuv::ScalePlane(src, srcStride, sw, sh, dst, dstStride, dw, dh, libyuv::kFilterBox);
}

// The planar way: decode, scale each plane to the destination's size, convert.
OSErr decode_planar(Sequence& s, const uint8_t* data, int32_t size, uint8_t* dst, int rowBytes) {
  const int planes = s.planes[1].empty() ? 1 : 3;
  unsigned char* out[3] = {s.planes[0].data(), planes > 1 ? s.planes[1].data() : nullptr,
                           planes > 1 ? s.planes[2].data() : nullptr};
  int strides[3] = {s.planeW[0], s.planeW[1], s.planeW[2]};
  // TurboJPEG 2.1's fast IDCT at a reduced scale corrupts the chroma of 4:2:0 frames
  // decoded to planes; the accurate one is used whenever the decode is scaled.
  const int flags = TJFLAG_STOPONWARNING | (s.scaledW < s.width ? 0 : TJFLAG_FASTDCT);
  if (tjDecompressToYUVPlanes(s.tj, data, static_cast<unsigned long>(size), out, s.scaledW, strides, s.scaledH,
                              flags) != 0)
    return codecBadDataErr;
  const int ow = w_of(s.dst), oh = h_of(s.dst);
  const uint8_t* ready[3] = {};
  int readyStrides[3] = {};
  for (int i = 0; i < planes; ++i) {
    // The source rectangle in this plane's samples. The luma plane is padded to whole
    // chroma samples; the padding is no part of the picture.
    const int pw = i ? s.planeW[i] : s.scaledW, ph = i ? s.planeH[i] : s.scaledH;
    const int l = s.src.left * pw / s.width, t = s.src.top * ph / s.height;
    const int sw = std::max(1, w_of(s.src) * pw / s.width), sh = std::max(1, h_of(s.src) * ph / s.height);
    const int stride = s.planeW[i];
    const uint8_t* from = s.planes[i].data() + size_t(t) * stride + l;
    if (sw == ow && sh == oh) {
      ready[i] = from, readyStrides[i] = stride;
      continue;
    }
    scale_plane(from, stride, sw, sh, s.resized[i].data(), ow, ow, oh);
    ready[i] = s.resized[i].data(), readyStrides[i] = ow;
  }
  to_argb_bytes(ready, readyStrides, dst, rowBytes, ow, oh);
  return noErr;
}

// The part of s.scaled (the whole destination rectangle) that falls inside the port.
void copy_visible(const Sequence& s, const qd::GWorldInfo& gw, int x0, int y0, int x1, int y1) {
  const int ow = w_of(s.dst);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* from = s.scaled.data() + (size_t(y - s.dst.top) * ow + size_t(x0 - s.dst.left)) * 4;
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
  if (!known_compressor(d.cType)) return noCodecErr;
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
    seq->tj = tjInitDecompress();
    if (!seq->tj) return memFullErr;
    choose_jpeg_scale(*seq);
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
    int jw, jh, sub, cs;
    if (tjDecompressHeader3(s.tj, bytes, static_cast<unsigned long>(dataSize), &jw, &jh, &sub, &cs) != 0 ||
        jw != s.width || jh != s.height)
      return codecBadDataErr;
    if (sub != s.subsamp || cs != s.colourspace) plan_jpeg(s, sub, cs);
    if (s.planar) {
      if (x0 >= x1 || y0 >= y1) return noErr;
      if (whole) {
        uint8_t* dst = base + size_t(y0 - gw.bounds.top) * gw.rowBytes + size_t(x0 - gw.bounds.left) * 4;
        return decode_planar(s, bytes, dataSize, dst, gw.rowBytes);
      }
      s.scaled.resize(size_t(ow) * oh * 4);
      if (OSErr e = decode_planar(s, bytes, dataSize, s.scaled.data(), ow * 4)) return e;
      copy_visible(s, gw, x0, y0, x1, y1);
      return noErr;
    }
  }

  int dw, dh;
  if (OSErr e = decode(s, bytes, dataSize, &dw, &dh)) return e;
  // The source rectangle in decoded pixels.
  int sl = s.src.left * dw / s.width, st = s.src.top * dh / s.height;
  int sw = std::max(1, w_of(s.src) * dw / s.width), sh = std::max(1, h_of(s.src) * dh / s.height);
  const uint8_t* src = s.decoded.data() + (size_t(st) * dw + sl) * 4;

  if (x0 >= x1 || y0 >= y1) return noErr;  // nothing of it falls inside the port
  if (whole) {
    uint8_t* dst = base + size_t(y0 - gw.bounds.top) * gw.rowBytes + size_t(x0 - gw.bounds.left) * 4;
    scale_argb(src, dw * 4, sw, sh, dst, gw.rowBytes, ow, oh, s.opaque());
    return noErr;
  }
  s.scaled.resize(size_t(ow) * oh * 4);
  scale_argb(src, dw * 4, sw, sh, s.scaled.data(), ow * 4, ow, oh, s.opaque());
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
