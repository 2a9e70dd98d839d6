// Planes of full-range Y, Cb, Cr (the JPEG matrix), or grey, into A, R, G, B pixels.
#include "capture/format/jpeg_strips.h"

#include "capture/format/cpu.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace capvox::platform::capture::jpeg {
namespace {

// Full-range Y, Cb, Cr (the JPEG matrix) into A, R, G, B, alpha 255, in one pass.
// Values carry 6 bits of fraction; a coefficient above 1 is 1 plus its fraction, so
// every product is a rounded high half (mulhrs) of 16-bit values.
constexpr int16_t kCrToR = 13173;  // 1.402 - 1, of 2^15
constexpr int16_t kCbToG = 11277;  // 0.344136
constexpr int16_t kCrToG = 23401;  // 0.714136
constexpr int16_t kCbToB = 25297;  // 1.772 - 1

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

// R, G, B of 16 pixels as 16-bit values, before they are brought to 0..255.
struct Rgb16 {
  __m256i r, g, b;
};
__attribute__((target("avx2"))) inline Rgb16 ycc_16(const uint8_t* y, const uint8_t* cb, const uint8_t* cr) {
  const __m256i mid = _mm256_set1_epi16(128), half = _mm256_set1_epi16(32);
  const __m256i l = _mm256_slli_epi16(widen16(y), 6);
  const __m256i b = _mm256_slli_epi16(_mm256_sub_epi16(widen16(cb), mid), 6);
  const __m256i r = _mm256_slli_epi16(_mm256_sub_epi16(widen16(cr), mid), 6);
  const __m256i R = _mm256_add_epi16(_mm256_add_epi16(l, r), _mm256_mulhrs_epi16(r, _mm256_set1_epi16(kCrToR)));
  const __m256i G = _mm256_sub_epi16(_mm256_sub_epi16(l, _mm256_mulhrs_epi16(b, _mm256_set1_epi16(kCbToG))),
                                     _mm256_mulhrs_epi16(r, _mm256_set1_epi16(kCrToG)));
  const __m256i B = _mm256_add_epi16(_mm256_add_epi16(l, b), _mm256_mulhrs_epi16(b, _mm256_set1_epi16(kCbToB)));
  return {_mm256_srai_epi16(_mm256_add_epi16(R, half), 6), _mm256_srai_epi16(_mm256_add_epi16(G, half), 6),
          _mm256_srai_epi16(_mm256_add_epi16(B, half), 6)};
}

// 32 pixels a step. Packing to bytes saturates, which is the clamp to 0..255; each
// half of a vector packs and interleaves on its own, and the stores put the halves in order.
__attribute__((target("avx2"))) int ycc_row_avx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                                 uint8_t* out, int w) {
  const __m256i alpha = _mm256_set1_epi8(char(0xFF));
  int x = 0;
  for (; x + 32 <= w; x += 32) {
    const Rgb16 p = ycc_16(y + x, cb + x, cr + x), q = ycc_16(y + x + 16, cb + x + 16, cr + x + 16);
    // Bytes of pixels 0-7 16-23 | 8-15 24-31.
    const __m256i R = _mm256_packus_epi16(p.r, q.r), G = _mm256_packus_epi16(p.g, q.g);
    const __m256i B = _mm256_packus_epi16(p.b, q.b);
    const __m256i arLo = _mm256_unpacklo_epi8(alpha, R), arHi = _mm256_unpackhi_epi8(alpha, R);  // 0-7 | 8-15, 16-23 | 24-31
    const __m256i gbLo = _mm256_unpacklo_epi8(G, B), gbHi = _mm256_unpackhi_epi8(G, B);
    const __m256i p0 = _mm256_unpacklo_epi16(arLo, gbLo), p1 = _mm256_unpackhi_epi16(arLo, gbLo);  // 0-3 | 8-11, 4-7 | 12-15
    const __m256i p2 = _mm256_unpacklo_epi16(arHi, gbHi), p3 = _mm256_unpackhi_epi16(arHi, gbHi);  // 16-19 | 24-27, 20-23 | 28-31
    auto* o = reinterpret_cast<__m256i*>(out + 4 * x);
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
  }
  return x;
}
#endif

}  // namespace

void to_argb(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int stride, uint8_t* dst, int rowBytes, int w,
             int h) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* l = luma + size_t(y) * stride;
    uint8_t* row = dst + size_t(y) * rowBytes;
    if (!cb) {
      for (int x = 0; x < w; ++x) {
        // Bytes 0xFF, g, g, g as one native word.
        const uint32_t g = l[x];
        const uint32_t px = std::endian::native == std::endian::little ? 0xFFu | g * 0x01010100u
                                                                       : 0xFF000000u | g * 0x010101u;
        std::memcpy(row + size_t(x) * 4, &px, 4);
      }
      continue;
    }
    const uint8_t* b = cb + size_t(y) * stride;
    const uint8_t* r = cr + size_t(y) * stride;
    int done = 0;
#if defined(__x86_64__)
    if (has_avx2()) done = ycc_row_avx2(l, b, r, row, w);
#endif
    ycc_row(l, b, r, row, done, w);
  }
}

}  // namespace capvox::platform::capture::jpeg
