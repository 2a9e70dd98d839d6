// Rows of a plane scaled on their way to the destination's size (see
// jpeg_scale_rows.h), each kernel with its AVX2 form where the gain was measured.
#include "capture/format/jpeg_scale_rows.h"

#include "capture/format/cpu.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define CAPVOX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CAPVOX_CLONES
#endif

namespace capvox::platform::capture::jpeg {

void weights_of(int i, int ins, int outs, int span, int* first, uint16_t* w, int whole) {
  std::fill(w, w + span, 0);
  if (ins <= 0 || outs <= 0) {
    *first = 0;
    return;
  }
  if (ins >= outs) {
    // Sample k covers [k * outs, (k + 1) * outs), output i covers [i * ins, (i + 1) * ins).
    const int64_t lo = int64_t(i) * ins, hi = lo + ins;
    const int k0 = std::max(0, std::min(int(lo / outs), ins - span));
    int64_t done = 0;
    int given = 0;
    for (int j = 0; j < span; ++j) {
      const int64_t a = std::max(lo, int64_t(k0 + j) * outs), b = std::min(hi, int64_t(k0 + j + 1) * outs);
      if (b > a) done += b - a;
      const int upTo = int((done * whole + ins / 2) / ins);
      w[j] = uint16_t(upTo - given);
      given = upTo;
    }
    *first = k0;
    return;
  }
  // Centre of output i in input samples, in 1/256: ((2i + 1) ins - outs) / (2 outs).
  int64_t p = ((int64_t(2 * i + 1) * ins - outs) * 256) / (2 * int64_t(outs));
  if (p < 0) p = 0;
  int k = int(p >> 8), f = int(p & 255);
  if (ins == 1 || span == 1) {
    *first = 0;
    w[0] = 256;
    return;
  }
  if (k >= ins - 1) k = ins - 2, f = 256;
  *first = k;
  w[0] = uint16_t(256 - f);
  w[1] = uint16_t(f);
}

int span_of(int ins, int outs) {
  if (ins <= outs) return std::min(ins, 2);
  return std::min(ins, (ins + outs - 1) / outs + 1);
}

namespace {

CAPVOX_CLONES void half_across(const uint8_t* s, uint8_t* d, int w) {
  for (int x = 0; x < w; ++x) d[x] = uint8_t((s[2 * x] + s[2 * x + 1] + 1) >> 1);
}

void third_across_from(const uint8_t* s, uint8_t* d, int from, int w) {
  for (int x = from; x < w; ++x) d[x] = uint8_t((s[3 * x] + s[3 * x + 1] + s[3 * x + 2] + 1) * 21846 >> 16);
}

#if defined(__x86_64__)
// Eight sums of three as 16-bit values: four from the 12 samples at p, four from those
// at p + 12, each 128-bit half shuffled on its own into (a, b) and (c, 0) pairs.
__attribute__((target("avx2"))) inline __m256i thirds_8(const uint8_t* p) {
  const __m256i ab = _mm256_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 3, 4, 6, 7, 9, 10,
                                      -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i c = _mm256_setr_epi8(2, -1, 5, -1, 8, -1, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, -1, 5, -1, 8, -1,
                                     11, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
  const __m256i ones = _mm256_set1_epi8(1);
  return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(v, ab), ones),
                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, c), ones));
}

// Sixteen outputs a step (1920 samples of a row into 640), reading 4 bytes past the
// last group only while that stays inside the row's 3 * w samples.
__attribute__((target("avx2"))) int third_across_avx2(const uint8_t* s, uint8_t* d, int w) {
  const __m256i one = _mm256_set1_epi16(1), third = _mm256_set1_epi16(21846);
  int x = 0;
  for (; 3 * (x + 16) + 4 <= 3 * w; x += 16) {
    // Sums of outputs x..x+3, x+8..x+11 | x+4..x+7, x+12..x+15 in the low 64 bits of
    // each half; the permute puts them in order.
    const __m256i lo = thirds_8(s + 3 * x), hi = thirds_8(s + 3 * x + 24);
    const __m256i sums = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(lo, hi), 0xD8);
    const __m256i q = _mm256_mulhi_epu16(_mm256_add_epi16(sums, one), third);
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), bytes);
  }
  return x;
}
#endif

void third_across(const uint8_t* s, uint8_t* d, int w) {
  int done = 0;
#if defined(__x86_64__)
  if (has_avx2()) done = third_across_avx2(s, d, w);
#endif
  third_across_from(s, d, done, w);
}

#if defined(__x86_64__)
// Sixteen outputs of three samples into two, from the 24 samples at p: each output a
// byte pair times (2, 1) or (1, 2), then the same rounded third as below. Reads 28.
__attribute__((target("avx2"))) inline __m256i two_thirds_16(const uint8_t* p) {
  const __m256i order = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 0, 1, 1, 2, 3, 4, 4, 5,
                                         6, 7, 7, 8, 9, 10, 10, 11);
  const __m256i weights = _mm256_setr_epi8(2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2,
                                           1, 1, 2, 2, 1, 1, 2);
  const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
  const __m256i t = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(v, order), weights),
                                     _mm256_set1_epi16(1));
  return _mm256_mulhi_epu16(t, _mm256_set1_epi16(21846));
}

// Groups of three samples into pairs, 16 groups a step, never reading past the last group.
__attribute__((target("avx2"))) int two_thirds_avx2(const uint8_t* s, uint8_t* d, int pairs) {
  int k = 0;
  for (; 3 * (k + 16) + 4 <= 3 * pairs; k += 16) {
    const __m256i lo = two_thirds_16(s + 3 * k), hi = two_thirds_16(s + 3 * k + 24);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * k),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8));
  }
  return k;
}
#endif

// Three samples into two: 2:1 and 1:2 of the two each output covers.
void two_thirds_across(const uint8_t* s, uint8_t* d, int w) {
  const int pairs = w / 2;
  int k = 0;
#if defined(__x86_64__)
  if (has_avx2()) k = two_thirds_avx2(s, d, pairs);
#endif
  for (; k < pairs; ++k) {
    const int a = s[3 * k], b = s[3 * k + 1], c = s[3 * k + 2];
    d[2 * k] = uint8_t((2 * a + b + 1) * 21846 >> 16);
    d[2 * k + 1] = uint8_t((b + 2 * c + 1) * 21846 >> 16);
  }
  if (w & 1) d[w - 1] = uint8_t((2 * s[3 * pairs] + s[3 * pairs + 1] + 1) * 21846 >> 16);
}

// Three samples grown into four (4:2:2 chroma of 1920x1080 into 1280x720): the table's
// weights, which are whole eighths at this ratio, without reading the table.
void grow_3to4_groups(const uint8_t* s, uint8_t* d, int from, int groups) {
  for (int m = from; m < groups; ++m) {
    const uint8_t* p = s + 3 * m - 1;
    uint8_t* o = d + 4 * m;
    o[0] = uint8_t((p[0] * 32 + p[1] * 224 + 128) >> 8);
    o[1] = uint8_t((p[1] * 96 + p[2] * 160 + 128) >> 8);
    o[2] = uint8_t((p[2] * 160 + p[3] * 96 + 128) >> 8);
    o[3] = uint8_t((p[3] * 224 + p[4] * 32 + 128) >> 8);
  }
}

void table_across(const uint8_t* s, uint8_t* d, int w, const int32_t* first, const uint16_t* weights, int span);

#if defined(__x86_64__)
// Four or eight groups a step: each output one byte pair times halved weights (all even, so
// (a w + b w' + 128) >> 8 is exactly (a w/2 + b w'/2 + 64) >> 7). Reads two bytes past
// the last sample used, inside the rows' padding.
__attribute__((target("avx2"))) int grow_3to4_sse(const uint8_t* s, uint8_t* d, int groups) {
  const __m128i lo = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 3, 4, 4, 5, 5, 6, 6, 7);
  const __m128i hi = _mm_setr_epi8(6, 7, 7, 8, 8, 9, 9, 10, 9, 10, 10, 11, 11, 12, 12, 13);
  const __m128i k = _mm_setr_epi8(16, 112, 48, 80, 80, 48, 112, 16, 16, 112, 48, 80, 80, 48, 112, 16);
  const __m128i half = _mm_set1_epi16(64);
  int m = 1;
  // Eight groups a step: four in each half of a 256-bit vector, which shuffles and
  // packs each half on its own, so the outputs come out in order.
  const __m256i lo2 = _mm256_broadcastsi128_si256(lo), hi2 = _mm256_broadcastsi128_si256(hi);
  const __m256i k2 = _mm256_broadcastsi128_si256(k), half2 = _mm256_set1_epi16(64);
  for (; m + 8 <= groups; m += 8) {
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * m - 1))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * m + 11)), 1);
    const __m256i a =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(v, lo2), k2), half2), 7);
    const __m256i b =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(v, hi2), k2), half2), 7);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * m), _mm256_packus_epi16(a, b));
  }
  for (; m + 4 <= groups; m += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * m - 1));
    const __m128i a = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(v, lo), k), half), 7);
    const __m128i b = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(v, hi), k), half), 7);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * m), _mm_packus_epi16(a, b));
  }
  return m;
}
#endif

void grow_3to4_inside(const uint8_t* s, uint8_t* d, int groups) {
  int from = 1;
#if defined(__x86_64__)
  if (has_avx2()) from = grow_3to4_sse(s, d, groups);
#endif
  grow_3to4_groups(s, d, from, groups);
}

// The first and last groups take the table, whose weights know the edges.
void grow_3to4(const PlaneWay& p, const uint8_t* s, uint8_t* d, int w) {
  const int groups = w / 4 - 1;  // the inside ones read up to sample 3 * groups + 1
  if (groups < 2) return table_across(s, d, w, p.first.data(), p.weights.data(), p.span);
  table_across(s, d, 4, p.first.data(), p.weights.data(), p.span);
  grow_3to4_inside(s, d, groups);
  const int from = 4 * groups;
  table_across(s, d + from, w - from, p.first.data() + from, p.weights.data() + size_t(from) * p.span, p.span);
}

void table_across(const uint8_t* s, uint8_t* d, int w, const int32_t* first, const uint16_t* weights, int span) {
  if (span == 2) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = s + first[x];
      d[x] = uint8_t((p[0] * weights[2 * x] + p[1] * weights[2 * x + 1] + 128) >> 8);
    }
    return;
  }
  for (int x = 0; x < w; ++x) {
    const uint8_t* p = s + first[x];
    const uint16_t* k = weights + size_t(x) * span;
    uint32_t sum = 128;
    for (int j = 0; j < span; ++j) sum += p[j] * k[j];
    d[x] = uint8_t(sum >> 8);
  }
}

void blend_rows_from(const uint8_t* a, const uint8_t* b, int wa, int wb, uint8_t* d, int from, int w) {
  for (int x = from; x < w; ++x) d[x] = uint8_t((a[x] * wa + b[x] * wb + 128) >> 8);
}

// Rows weighed into one, weights of kRowWhole in all.
void weigh_rows_from(const uint8_t* const* rows, const uint16_t* weights, int n, uint8_t* d, int from, int w) {
  for (int x = from; x < w; ++x) {
    uint32_t sum = kRowWhole / 2;
    for (int j = 0; j < n; ++j) sum += rows[j][x] * weights[j];
    d[x] = uint8_t(sum / kRowWhole);
  }
}

#if defined(__x86_64__)
// Weights of 256 make products of at most 65280: every sum fits 16 bits.
__attribute__((target("avx2"))) int blend_rows_avx2(const uint8_t* a, const uint8_t* b, int wa, int wb, uint8_t* d,
                                                    int w) {
  const __m256i ka = _mm256_set1_epi16(int16_t(wa)), kb = _mm256_set1_epi16(int16_t(wb));
  const __m256i half = _mm256_set1_epi16(128);
  int x = 0;
  for (; x + 32 <= w; x += 32) {
    __m256i out[2];
    for (int i = 0; i < 2; ++i) {
      const __m256i va = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x + 16 * i)));
      const __m256i vb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x + 16 * i)));
      const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(va, ka), _mm256_mullo_epi16(vb, kb)), half);
      out[i] = _mm256_srli_epi16(sum, 8);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(out[0], out[1]), 0xD8));
  }
  return x;
}

// 32 outputs a step, two rows at a time: their bytes interleaved and multiplied by
// byte weights in one instruction (maddubs). Weights of 128 in all, none of them 128
// (rows, more than one, each give part), keep every sum of two below 32767, where
// maddubs would saturate, and the whole sum within 16 bits.
__attribute__((target("avx2"))) int weigh_rows_avx2(const uint8_t* const* rows, const uint16_t* weights, int n,
                                                    uint8_t* d, int w) {
  static_assert(kRowWhole == 128);
  const __m256i half = _mm256_set1_epi16(kRowWhole / 2);
  int x = 0;
  for (; x + 32 <= w; x += 32) {
    __m256i lo = half, hi = half;  // outputs 0-7 | 16-23 and 8-15 | 24-31
    for (int j = 0; j < n; j += 2) {
      const bool pair = j + 1 < n;
      const __m256i k = _mm256_set1_epi16(int16_t(weights[j] | (pair ? weights[j + 1] : 0) << 8));
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + x));
      const __m256i b = pair ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j + 1] + x)) : a;
      lo = _mm256_add_epi16(lo, _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), k));
      hi = _mm256_add_epi16(hi, _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), k));
    }
    // Each half packs its own eight and eight: the outputs come out in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x),
                        _mm256_packus_epi16(_mm256_srli_epi16(lo, 7), _mm256_srli_epi16(hi, 7)));
  }
  return x;
}
#endif

}  // namespace

void blend_rows(const uint8_t* a, const uint8_t* b, int wa, int wb, uint8_t* d, int w) {
  int done = 0;
#if defined(__x86_64__)
  if (has_avx2()) done = blend_rows_avx2(a, b, wa, wb, d, w);
#endif
  blend_rows_from(a, b, wa, wb, d, done, w);
}

void weigh_rows(const uint8_t* const* rows, const uint16_t* weights, int n, uint8_t* d, int w) {
  if (n == 1) {
    std::memcpy(d, rows[0], size_t(w));
    return;
  }
  int done = 0;
#if defined(__x86_64__)
  if (has_avx2()) done = weigh_rows_avx2(rows, weights, n, d, w);
#endif
  weigh_rows_from(rows, weights, n, d, done, w);
}

namespace {

// Rows 3k, 3k+1 weighted 2:1 into output 2k, rows 3k+1, 3k+2 1:2 into 2k+1, and
// `Across` samples into one: the exact area of each output.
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

}  // namespace

template <int Across>
void shrink_3to2(const uint8_t* heavy, const uint8_t* light, uint8_t* out, int w) {
  int done = 0;
#if defined(__x86_64__)
  if (has_avx2()) done = shrink_3to2_rows_avx2<Across>(heavy, light, out, w);
#endif
  shrink_3to2_rows<Across>(heavy, light, out, done, w);
}

void across(const PlaneWay& p, const uint8_t* s, uint8_t* d, int w) {
  switch (p.horizontal) {
    case kCopy: std::memcpy(d, s, size_t(w)); break;
    case kHalf: half_across(s, d, w); break;
    case kThird: third_across(s, d, w); break;
    case kTwoThirds: two_thirds_across(s, d, w); break;
    case kGrow3to4: grow_3to4(p, s, d, w); break;
    default: table_across(s, d, w, p.first.data(), p.weights.data(), p.span); break;
  }
}

template void shrink_3to2<1>(const uint8_t*, const uint8_t*, uint8_t*, int);
template void shrink_3to2<2>(const uint8_t*, const uint8_t*, uint8_t*, int);

}  // namespace capvox::platform::capture::jpeg
