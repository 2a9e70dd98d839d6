// Pictures of bytes A, R, G, B scaled: 3/2 down and 2 across by a kernel of its own
// (the 1/2 decode of 1280x720 into 320x240), the rest by libyuv's bilinear filter.
#include "capture/format/scale.h"

#include "capture/format/cpu.h"

#include <libyuv.h>

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace capvox::platform::capture {

namespace {

// 32-bit pixels shrunk by 2 across and 3/2 down (a 1/2 decode of 1280x720 into
// 320x240): each output byte the mean of the 2 x 1.5 pixels it covers, rows 3k, 3k+1
// weighted 2:1 for output row 2k and rows 3k+1, 3k+2 1:2 for row 2k+1. An alpha of
// 255 stays 255.
void shrink_argb_3to2_row(const uint8_t* heavy, const uint8_t* light, uint8_t* out, int from, int w) {
  for (int x = from; x < w; ++x)
    for (int c = 0; c < 4; ++c) {
      const int a = heavy[8 * x + c] + heavy[8 * x + 4 + c], b = light[8 * x + c] + light[8 * x + 4 + c];
      out[4 * x + c] = uint8_t((2 * a + b + 3) / 6);
    }
}

#if defined(__x86_64__)
// Four source pixels as 16-bit values, 2 * heavy + light, each pair's sum twice.
__attribute__((target("avx2"))) inline __m256i shrink_argb_pairs(const uint8_t* h, const uint8_t* l) {
  __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
  __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l)));
  __m256i t = _mm256_add_epi16(_mm256_add_epi16(a, a), b);
  return _mm256_add_epi16(t, _mm256_shuffle_epi32(t, 0x4E));
}

__attribute__((target("avx2"))) int shrink_argb_3to2_row_avx2(const uint8_t* heavy, const uint8_t* light,
                                                              uint8_t* out, int w) {
  const __m256i three = _mm256_set1_epi16(3), sixth = _mm256_set1_epi16(10923);
  const __m256i order = _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7);
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    __m256i lo = _mm256_mulhi_epu16(_mm256_add_epi16(shrink_argb_pairs(heavy + 8 * x, light + 8 * x), three), sixth);
    __m256i hi = _mm256_mulhi_epu16(
        _mm256_add_epi16(shrink_argb_pairs(heavy + 8 * x + 16, light + 8 * x + 16), three), sixth);
    // Bytes o0 o0 o2 o2 | o1 o1 o3 o3 (a pixel each) to o0 o1 o2 o3.
    __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm256_castsi256_si128(packed));
  }
  return x;
}

#endif

void shrink_argb_3to2(const uint8_t* src, int srcRowBytes, uint8_t* dst, int dstRowBytes, int w, int h) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* heavy = src + size_t(heavy_row_3to2(y)) * srcRowBytes;
    const uint8_t* light = src + size_t(light_row_3to2(y)) * srcRowBytes;
    uint8_t* out = dst + size_t(y) * dstRowBytes;
    int done = 0;
#if defined(__x86_64__)
    if (has_avx2()) done = shrink_argb_3to2_row_avx2(heavy, light, out, w);
#endif
    shrink_argb_3to2_row(heavy, light, out, done, w);
  }
}

}  // namespace

void scale_argb(const uint8_t* src, int srcRowBytes, int sw, int sh, uint8_t* dst, int dstRowBytes, int dw, int dh,
                bool opaque) {
  if (sw == dw && sh == dh) {
    for (int y = 0; y < dh; ++y)
      std::memcpy(dst + size_t(y) * dstRowBytes, src + size_t(y) * srcRowBytes, size_t(dw) * 4);
    return;
  }
  if (sw == 2 * dw && 2 * sh == 3 * dh) {
    shrink_argb_3to2(src, srcRowBytes, dst, dstRowBytes, dw, dh);
    return;
  }
  // The scaler treats the four bytes alike, so their order does not matter. Its
  // filters may turn an alpha of 255 into 253; opaque stays opaque.
  libyuv::ARGBScale(src, srcRowBytes, sw, sh, dst, dstRowBytes, dw, dh, libyuv::kFilterBilinear);
  if (opaque)
    for (int y = 0; y < dh; ++y) {
      uint8_t* p = dst + size_t(y) * dstRowBytes;
      for (int x = 0; x < dw; ++x) p[x * 4] = 0xFF;
    }
}

}  // namespace capvox::platform::capture
