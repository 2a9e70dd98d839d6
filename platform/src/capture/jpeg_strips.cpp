// JPEG frames decoded band by band into planes at the destination's size (see
// jpeg_strips.h): libjpeg's raw-data interface, per-image memory from an arena that
// is kept from frame to frame, and scaling kernels that take each band as it comes.
#include "capture/jpeg_strips.h"

#include "capture/internal.h"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define CAPVOX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CAPVOX_CLONES
#endif

namespace capvox::platform::capture::jpeg {
namespace {

// Kernels, chosen per plane when the layout of the frames is first seen.
enum Vertical { kRows, kRows3to2, kRowsArea, kRowsUp };
enum Horizontal { kCopy, kHalf, kThird, kTwoThirds, kTable, kGrow3to4 };

// The scaled decodes tried, smallest first. 3/8 and 5/8 are left out: 3/8 of 1280x720
// into 320x240 measured 8 dB under the 1/2 decode (its transform is coarser and the
// ratio left is not a whole one), and neither covers 1920x1080's 1280x720 or 640x480.
constexpr int kScales[] = {1, 2, 4};

// Per-image memory for libjpeg from one block that is kept: libjpeg asks for the same
// sizes every frame, so after the first the block holds them all and nothing is
// allocated. Larger frames grow it once.
class Arena {
 public:
  ~Arena() {
    release_extra();
    std::free(base_);
  }
  void* take(size_t n) {
    n = (n + 63) & ~size_t(63);
    wanted_ += n;
    if (used_ + n <= size_) {
      void* p = base_ + used_;
      used_ += n;
      return p;
    }
    void* p = std::aligned_alloc(64, n);
    if (p && extras_ < kMaxExtra) return extra_[extras_++] = p;
    std::free(p);
    return nullptr;
  }
  void reset() {
    if (extras_) {
      release_extra();
      if (wanted_ > size_) {
        std::free(base_);
        base_ = static_cast<uint8_t*>(std::aligned_alloc(64, wanted_));
        size_ = base_ ? wanted_ : 0;
      }
    }
    used_ = wanted_ = 0;
  }

 private:
  void release_extra() {
    for (size_t i = 0; i < extras_; ++i) std::free(extra_[i]);
    extras_ = 0;
  }
  static constexpr size_t kMaxExtra = 512;
  uint8_t* base_ = nullptr;
  size_t size_ = 0, used_ = 0, wanted_ = 0;
  void* extra_[kMaxExtra] = {};
  size_t extras_ = 0;
};

// libjpeg's inverse-DCT controller as jpegint.h has laid it out since version 6b:
// the routine called for each block of each component. jpeglib.h gives only a pointer
// to it.
using BlockRoutine = void (*)(j_decompress_ptr, jpeg_component_info*, JCOEFPTR, JSAMPARRAY, JDIMENSION);
struct InverseDct {
  void (*start_pass)(j_decompress_ptr);
  BlockRoutine inverse_DCT[MAX_COMPONENTS];
};

// One libjpeg decompressor for the thread, its errors turned into a jump back.
struct Decoder {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  std::jmp_buf jump{};
  Arena arena;
  jpeg_memory_mgr library{};  // libjpeg's own memory routines
  BlockRoutine transform[MAX_COMPONENTS] = {};  // libjpeg's, for blocks that are not flat
  uint32_t blocks[MAX_COMPONENTS][2] = {};       // this frame's blocks looked at: not flat, flat
  bool ready = false;

  Decoder();
  ~Decoder() {
    if (ready) jpeg_destroy_decompress(&cinfo);
  }
};

Decoder& owner(j_common_ptr c) { return *static_cast<Decoder*>(c->client_data); }

[[noreturn]] void out_of_memory(j_common_ptr c) {
  c->err->msg_code = JERR_OUT_OF_MEMORY;
  (*c->err->error_exit)(c);
  std::abort();  // error_exit does not return
}

void* image_memory(j_common_ptr c, size_t n) {
  void* p = owner(c).arena.take(n);
  if (!p) out_of_memory(c);
  return p;
}

void* alloc_small(j_common_ptr c, int pool, size_t n) {
  return pool == JPOOL_IMAGE ? image_memory(c, n) : owner(c).library.alloc_small(c, pool, n);
}

void* alloc_large(j_common_ptr c, int pool, size_t n) {
  return pool == JPOOL_IMAGE ? image_memory(c, n) : owner(c).library.alloc_large(c, pool, n);
}

JSAMPARRAY alloc_sarray(j_common_ptr c, int pool, JDIMENSION perRow, JDIMENSION rows) {
  if (pool != JPOOL_IMAGE) return owner(c).library.alloc_sarray(c, pool, perRow, rows);
  const size_t row = (size_t(perRow) + 63) & ~size_t(63);  // SIMD rows: whole, aligned vectors
  auto* table = static_cast<JSAMPARRAY>(image_memory(c, rows * sizeof(JSAMPROW)));
  auto* samples = static_cast<JSAMPLE*>(image_memory(c, row * rows));
  for (JDIMENSION i = 0; i < rows; ++i) table[i] = samples + row * i;
  return table;
}

JBLOCKARRAY alloc_barray(j_common_ptr c, int pool, JDIMENSION perRow, JDIMENSION rows) {
  if (pool != JPOOL_IMAGE) return owner(c).library.alloc_barray(c, pool, perRow, rows);
  auto* table = static_cast<JBLOCKARRAY>(image_memory(c, rows * sizeof(JBLOCKROW)));
  auto* blocks = static_cast<JBLOCKROW>(image_memory(c, size_t(perRow) * rows * sizeof(JBLOCK)));
  for (JDIMENSION i = 0; i < rows; ++i) table[i] = blocks + size_t(perRow) * i;
  return table;
}

void free_pool(j_common_ptr c, int pool) {
  owner(c).library.free_pool(c, pool);
  if (pool == JPOOL_IMAGE) owner(c).arena.reset();
}

[[noreturn]] void on_error(j_common_ptr c) { std::longjmp(owner(c).jump, 1); }
// A warning (data cut short, a stray marker) fails the frame as an error does.
void on_message(j_common_ptr c, int level) {
  if (level < 0) std::longjmp(owner(c).jump, 1);
}
void no_output(j_common_ptr) {}

Decoder::Decoder() {
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = on_error;
  err.emit_message = on_message;
  err.output_message = no_output;
  if (setjmp(jump)) return;  // out of memory at creation: not ready
  jpeg_create_decompress(&cinfo);
  cinfo.client_data = this;
  library = *cinfo.mem;
  cinfo.mem->alloc_small = alloc_small;
  cinfo.mem->alloc_large = alloc_large;
  cinfo.mem->alloc_sarray = alloc_sarray;
  cinfo.mem->alloc_barray = alloc_barray;
  cinfo.mem->free_pool = free_pool;
  ready = true;
}

// --- Flat blocks -----------------------------------------------------------------

// A block whose only coefficient is its DC is one level throughout: in pictures with
// plain areas, most blocks (86-89 % of a test-card stream's). Such a block gets the
// level libjpeg's own transform gives it, without the transform: the fast 8x8 one
// drops the fraction of DC x quantizer / 8, the reduced ones round it.
inline bool only_dc(const JCOEF* block) {
  static_assert(sizeof(JCOEF) == 2 && DCTSIZE2 == 64);
#if defined(__SSE2__)
  const auto* v = reinterpret_cast<const __m128i*>(block);
  auto pair = [v](int i) { return _mm_or_si128(_mm_loadu_si128(v + i), _mm_loadu_si128(v + i + 1)); };
  const __m128i ac = _mm_and_si128(_mm_loadu_si128(v), _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
  const __m128i any = _mm_or_si128(_mm_or_si128(_mm_or_si128(ac, _mm_loadu_si128(v + 1)), pair(2)),
                                   _mm_or_si128(pair(4), pair(6)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
#else
  JCOEF any = 0;
  for (int i = 1; i < DCTSIZE2; ++i) any |= block[i];
  return any == 0;
#endif
}

template <int N, bool Round>
void flat_or_transform(j_decompress_ptr c, jpeg_component_info* k, JCOEFPTR block, JSAMPARRAY out, JDIMENSION col) {
  Decoder& d = *static_cast<Decoder*>(c->client_data);
  const bool flat = only_dc(block);
  ++d.blocks[k->component_index][flat];
  if (!flat) return d.transform[k->component_index](c, k, block, out, col);
  const int v = int(block[0]) * int(k->quant_table->quantval[0]);
  const uint8_t level = uint8_t(std::clamp(CENTERJSAMPLE + ((Round ? v + 4 : v) >> 3), 0, MAXJSAMPLE));
  const uint64_t row = level * 0x0101010101010101u;  // N of its bytes, the same whatever the order
  for (int r = 0; r < N; ++r) std::memcpy(out[r] + col, &row, N);
}

// Looking costs a dozen instructions a block that gain nothing where few blocks are
// flat (a noisy camera's: 1-8 % of luma, a fifth of chroma), so a component is looked
// at only while a third of its blocks or more were flat, and again every kLookAgain
// frames.
constexpr int kWorthIt = 33;
constexpr unsigned kLookAgain = 32;

// After jpeg_start_decompress has chosen libjpeg's transforms: the components whose
// blocks go through flat_or_transform this frame, for the sizes whose levels are known.
void look_for_flat_blocks(Decoder& d, const Plan& plan) {
  jpeg_decompress_struct& c = d.cinfo;
  std::memset(d.blocks, 0, sizeof d.blocks);
  if (c.dct_method != JDCT_IFAST) return;  // the 8x8 level above is the fast transform's
  auto* idct = reinterpret_cast<InverseDct*>(c.idct);
  for (int i = 0; i < std::min(c.num_components, 3); ++i) {
    if (plan.flatShare[i] < kWorthIt && plan.frames % kLookAgain != 0) continue;
    BlockRoutine flat = nullptr;
    switch (c.comp_info[i].DCT_scaled_size) {
      case 8: flat = flat_or_transform<8, false>; break;
      case 4: flat = flat_or_transform<4, true>; break;
      case 2: flat = flat_or_transform<2, true>; break;
      default: continue;  // 1x1 is the DC alone already
    }
    if (!idct->inverse_DCT[i] || idct->inverse_DCT[i] == flat) continue;
    d.transform[i] = idct->inverse_DCT[i];
    idct->inverse_DCT[i] = flat;
  }
}

void count_flat_blocks(const Decoder& d, Plan& plan) {
  for (int i = 0; i < 3; ++i)
    if (const uint32_t n = d.blocks[i][0] + d.blocks[i][1]) plan.flatShare[i] = int(uint64_t(d.blocks[i][1]) * 100 / n);
  ++plan.frames;
}

// Rows of every plane, a band at a time: a ring of rows per plane, long enough for a
// band and the rows before it that outputs still need.
struct Scratch {
  Decoder decoder;
  std::vector<uint8_t> ring[3];
  int stride[3] = {}, capacity[3] = {};
  std::vector<uint8_t> out[3];  // the planes at the destination's size
  std::vector<uint8_t> row;     // a row scaled down, not yet across
  std::vector<const uint8_t*> rows;  // the rows weighed into it
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// --- Weights ---------------------------------------------------------------------

// Output i of `outs` over `ins` samples: the first sample it takes and the weights of
// 256 of `span` samples from it. Shrinking takes the exact area each output covers;
// growing blends the two nearest samples, centres aligned.
void weights_of(int i, int ins, int outs, int span, int* first, uint16_t* w) {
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
      const int upTo = int((done * 256 + ins / 2) / ins);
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

// --- Kernels ---------------------------------------------------------------------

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

// Rows weighed into one: weights of 256 in all.
void weigh_rows_from(const uint8_t* const* rows, const uint16_t* weights, int n, uint8_t* d, int from, int w) {
  for (int x = from; x < w; ++x) {
    uint32_t sum = 128;
    for (int j = 0; j < n; ++j) sum += rows[j][x] * weights[j];
    d[x] = uint8_t(sum >> 8);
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

// 32 outputs a step, their sums kept in registers: weights of 256 in all make sums of at
// most 65280, which 16 bits hold.
__attribute__((target("avx2"))) int weigh_rows_avx2(const uint8_t* const* rows, const uint16_t* weights, int n,
                                                    uint8_t* d, int w) {
  const __m256i half = _mm256_set1_epi16(128);
  int x = 0;
  for (; x + 32 <= w; x += 32) {
    __m256i lo = half, hi = half;
    for (int j = 0; j < n; ++j) {
      const __m256i k = _mm256_set1_epi16(int16_t(weights[j]));
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + x));
      lo = _mm256_add_epi16(lo, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)), k));
      hi = _mm256_add_epi16(hi, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)), k));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8)),
                                                 0xD8));
  }
  return x;
}
#endif

void blend_rows(const uint8_t* a, const uint8_t* b, int wa, int wb, uint8_t* d, int w) {
  int done = 0;
#if defined(__x86_64__)
  if (has_avx2()) done = blend_rows_avx2(a, b, wa, wb, d, w);
#endif
  blend_rows_from(a, b, wa, wb, d, done, w);
}

void weigh_rows(const uint8_t* const* rows, const uint16_t* weights, int n, uint8_t* d, int w) {
  int done = 0;
#if defined(__x86_64__)
  if (has_avx2()) done = weigh_rows_avx2(rows, weights, n, d, w);
#endif
  weigh_rows_from(rows, weights, n, d, done, w);
}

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

// --- Planes ----------------------------------------------------------------------

int vertical_span(const PlaneWay& p, int outH) {
  switch (p.vertical) {
    case kRows: return 1;
    case kRows3to2:
    case kRowsUp: return 2;
    default: return span_of(p.h, outH);
  }
}

// The last row of the plane output row y reads.
int last_row(const PlaneWay& p, int y, int outH) {
  switch (p.vertical) {
    case kRows: return p.top + y;
    case kRows3to2: return p.top + y / 2 * 3 + 1 + (y & 1);
    case kRowsArea: return p.top + p.rowFirst[size_t(y)] + p.rowCount[size_t(y)] - 1;
    default: {
      int first;
      uint16_t w[2];
      weights_of(y, p.h, outH, 2, &first, w);
      return p.top + first + (w[1] ? 1 : 0);
    }
  }
}

PlaneWay make_way(int width, int height, const Plan& plan) {
  PlaneWay p;
  p.width = width, p.height = height;
  // The part drawn in this plane's samples. The luma plane of subsampled frames is
  // padded to whole chroma samples; the padding is no part of the picture.
  p.left = plan.srcL * width / plan.imageW, p.top = plan.srcT * height / plan.imageH;
  p.w = std::max(1, plan.srcW * width / plan.imageW), p.h = std::max(1, plan.srcH * height / plan.imageH);
  p.w = std::min(p.w, width - p.left), p.h = std::min(p.h, height - p.top);
  const int ow = plan.outW, oh = plan.outH;
  p.vertical = p.h == oh ? kRows : 2 * p.h == 3 * oh ? kRows3to2 : p.h > oh ? kRowsArea : kRowsUp;
  p.horizontal = p.w == ow           ? kCopy
                 : p.w == 2 * ow     ? kHalf
                 : p.w == 3 * ow     ? kThird
                 : 2 * p.w == 3 * ow ? kTwoThirds
                                     : kTable;
  if (p.horizontal == kTable && 4 * p.w == 3 * ow && ow % 4 == 0) p.horizontal = kGrow3to4;
  if (p.horizontal == kTable || p.horizontal == kGrow3to4) {
    p.span = span_of(p.w, ow);
    p.first.resize(size_t(ow));
    p.weights.resize(size_t(ow) * p.span);
    for (int x = 0; x < ow; ++x) weights_of(x, p.w, ow, p.span, &p.first[x], &p.weights[size_t(x) * p.span]);
  }
  if (p.vertical == kRowsArea) {
    p.rowSpan = span_of(p.h, oh);
    p.rowFirst.resize(size_t(oh));
    p.rowCount.resize(size_t(oh));
    p.rowWeights.resize(size_t(oh) * p.rowSpan);
    for (int y = 0; y < oh; ++y) {
      uint16_t* w = &p.rowWeights[size_t(y) * p.rowSpan];
      weights_of(y, p.h, oh, p.rowSpan, &p.rowFirst[size_t(y)], w);
      int n = p.rowSpan;
      while (n > 1 && w[n - 1] == 0) --n;
      p.rowCount[size_t(y)] = uint8_t(n);
    }
  }
  return p;
}

// Output row y of plane i, from the rows in its ring.
void make_row(const Plan& plan, Scratch& s, int i, int y) {
  const PlaneWay& p = plan.planes[i];
  const int ow = plan.outW;
  const uint8_t* ring = s.ring[i].data();
  const int stride = s.stride[i], cap = s.capacity[i];
  auto row = [&](int r) { return ring + size_t(r % cap) * stride + p.left; };
  uint8_t* out = s.out[i].data() + size_t(y) * ow;
  // Scaled down, not yet across: straight into the output when nothing is left to do.
  uint8_t* tall = p.horizontal == kCopy ? out : s.row.data();
  switch (p.vertical) {
    case kRows:
      across(p, row(p.top + y), out, ow);
      return;
    case kRows3to2: {
      const uint8_t* heavy = row(p.top + heavy_row_3to2(y));
      const uint8_t* light = row(p.top + light_row_3to2(y));
      if (p.horizontal == kHalf) return shrink_3to2<2>(heavy, light, out, ow);
      shrink_3to2<1>(heavy, light, tall, p.w);
      break;
    }
    case kRowsUp: {
      int first;
      uint16_t w[2] = {256, 0};
      weights_of(y, p.h, plan.outH, std::min(p.h, 2), &first, w);
      if (p.h == 1) w[1] = 0;
      blend_rows(row(p.top + first), row(p.top + std::min(first + 1, p.h - 1)), w[0], w[1], tall, p.w);
      break;
    }
    default: {
      const int first = p.top + p.rowFirst[size_t(y)], n = p.rowCount[size_t(y)];
      const uint8_t** rows = s.rows.data();
      for (int j = 0; j < n; ++j) rows[j] = row(first + j);
      weigh_rows(rows, &p.rowWeights[size_t(y) * p.rowSpan], n, tall, p.w);
      break;
    }
  }
  if (tall != out) across(p, tall, out, ow);
}

// The components' sampling factors, as one word.
uint32_t sampling_of(const jpeg_decompress_struct& c) {
  uint32_t s = uint32_t(c.num_components);
  for (int i = 0; i < std::min(c.num_components, 3); ++i)
    s = s << 8 | uint32_t(c.comp_info[i].h_samp_factor) << 4 | uint32_t(c.comp_info[i].v_samp_factor);
  return s;
}

// The decode's scale for frames of this sampling: from the image's own pick up, the
// first at which every plane of the part drawn keeps as many samples, across and down,
// as the destination has, or all it has at full size. A 1/2 decode of 4:2:2 1920x1080
// into 640x480 would leave its chroma 480 across, grown back to 640: 10 dB of colour
// detail lost. (libjpeg decodes a 4:2:0 frame's chroma at twice the luma's scale, so
// there the 1/2 decode keeps it.)
int scale_for(jpeg_decompress_struct& c, const Plan& plan) {
  auto part = [](int drawn, int plane, int image) { return std::max(1, drawn * plane / image); };
  for (int eighths : kScales) {
    if (eighths < plan.scale) continue;
    c.scale_num = unsigned(eighths);
    c.scale_denom = 8;
    jpeg_calc_output_dimensions(&c);
    bool keeps = true;
    for (int i = 0; i < c.num_components; ++i) {
      const jpeg_component_info& k = c.comp_info[i];
      const int fullW = int((c.image_width * unsigned(k.h_samp_factor) + unsigned(c.max_h_samp_factor) - 1) /
                            unsigned(c.max_h_samp_factor));
      const int fullH = int((c.image_height * unsigned(k.v_samp_factor) + unsigned(c.max_v_samp_factor) - 1) /
                            unsigned(c.max_v_samp_factor));
      keeps = keeps &&
              part(plan.srcW, int(k.downsampled_width), plan.imageW) >=
                  std::min(plan.outW, part(plan.srcW, fullW, plan.imageW)) &&
              part(plan.srcH, int(k.downsampled_height), plan.imageH) >=
                  std::min(plan.outH, part(plan.srcH, fullH, plan.imageH));
    }
    if (keeps) return eighths;
  }
  return 8;
}

// Reads the header and sets the decompression up. Nothing here may own memory: an
// error jumps back past this frame.
bool begin(Decoder& d, Plan& plan, const uint8_t* data, size_t size, bool* planar) {
  if (setjmp(d.jump)) return false;
  jpeg_decompress_struct& c = d.cinfo;
  jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) return false;
  if (int(c.image_width) != plan.imageW || int(c.image_height) != plan.imageH) return false;
  *planar = (c.jpeg_color_space == JCS_YCbCr && c.num_components == 3) ||
            (c.jpeg_color_space == JCS_GRAYSCALE && c.num_components == 1);
  if (!*planar) return true;
  c.raw_data_out = TRUE;
  c.dct_method = JDCT_IFAST;
  if (const uint32_t sampling = sampling_of(c); sampling != plan.sampling) {
    plan.sampling = sampling;
    plan.decodeScale = scale_for(c, plan);
  }
  c.scale_num = unsigned(plan.decodeScale);
  c.scale_denom = 8;
  jpeg_calc_output_dimensions(&c);  // the planes' sizes, before anything is set up
  return true;
}

// Every band, each plane's output rows made as soon as their rows have come.
bool bands(Decoder& d, const Plan& plan, Scratch& s) {
  if (setjmp(d.jump)) return false;
  jpeg_decompress_struct& c = d.cinfo;
  jpeg_start_decompress(&c);
  look_for_flat_blocks(d, plan);
  const int n = plan.components, oh = plan.outH;
  JSAMPROW rows[3][64];
  JSAMPARRAY image[3] = {rows[0], rows[1], rows[2]};
  int done[3] = {}, next[3] = {};
  const int lines = c.max_v_samp_factor * c.min_DCT_scaled_size;
  while (c.output_scanline < c.output_height) {
    for (int i = 0; i < n; ++i) {
      const int band = plan.layout[i][2];
      for (int r = 0; r < band; ++r)
        rows[i][r] = s.ring[i].data() + size_t((done[i] + r) % s.capacity[i]) * s.stride[i];
    }
    if (jpeg_read_raw_data(&c, image, JDIMENSION(lines)) == 0) return false;
    for (int i = 0; i < n; ++i) {
      done[i] += plan.layout[i][2];
      const bool last = c.output_scanline >= c.output_height;
      while (next[i] < oh && (last || last_row(plan.planes[i], next[i], oh) < done[i])) make_row(plan, s, i, next[i]++);
    }
  }
  jpeg_finish_decompress(&c);
  return true;
}

// The plane ways for the frames' layout, and the scratch sized to them.
void prepare(Plan& plan, Scratch& s) {
  jpeg_decompress_struct& c = s.decoder.cinfo;
  int layout[3][4] = {};
  for (int i = 0; i < c.num_components; ++i) {
    const jpeg_component_info& k = c.comp_info[i];
    layout[i][0] = int(k.downsampled_width), layout[i][1] = int(k.downsampled_height);
    layout[i][2] = k.v_samp_factor * k.DCT_scaled_size, layout[i][3] = k.DCT_scaled_size;
  }
  if (plan.components != c.num_components || std::memcmp(layout, plan.layout, sizeof layout) != 0) {
    plan.components = c.num_components;
    std::memcpy(plan.layout, layout, sizeof layout);
    for (int i = 0; i < 3; ++i)
      plan.planes[i] = i < plan.components ? make_way(layout[i][0], layout[i][1], plan) : PlaneWay{};
  }
  size_t widest = 0;
  for (int i = 0; i < plan.components; ++i) {
    const jpeg_component_info& k = c.comp_info[i];
    // Whole blocks of whole MCUs, and a vector's reach beyond them.
    const int samples = int(k.width_in_blocks + JDIMENSION(c.max_h_samp_factor)) * k.DCT_scaled_size;
    s.stride[i] = (samples + 64 + 63) & ~63;
    s.capacity[i] = layout[i][2] + vertical_span(plan.planes[i], plan.outH) + 2;
    if (s.ring[i].size() < size_t(s.stride[i]) * s.capacity[i]) s.ring[i].resize(size_t(s.stride[i]) * s.capacity[i]);
    if (s.out[i].size() < size_t(plan.outW) * plan.outH) s.out[i].resize(size_t(plan.outW) * plan.outH);
    widest = std::max(widest, size_t(s.stride[i]));
    if (s.rows.size() < size_t(plan.planes[i].rowSpan)) s.rows.resize(size_t(plan.planes[i].rowSpan));
  }
  if (s.row.size() < widest) s.row.resize(widest);
}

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

int choose_scale(int srcW, int srcH, int outW, int outH) {
  for (int eighths : kScales) {
    const int sw = (srcW * eighths + 7) / 8, sh = (srcH * eighths + 7) / 8;
    if (sw >= outW && sh >= outH) return eighths;
  }
  return 8;
}

Result decode(Plan& plan, const uint8_t* data, size_t size, uint8_t* dst, int rowBytes, int x0, int y0, int x1,
              int y1) {
  Scratch& s = scratch();
  Decoder& d = s.decoder;
  if (!d.ready) return Result::BadData;
  bool planar = false;
  if (!begin(d, plan, data, size, &planar)) {
    jpeg_abort_decompress(&d.cinfo);
    return Result::BadData;
  }
  if (!planar) {
    jpeg_abort_decompress(&d.cinfo);
    return Result::NotPlanar;
  }
  prepare(plan, s);
  if (!bands(d, plan, s)) {
    jpeg_abort_decompress(&d.cinfo);
    return Result::BadData;
  }
  count_flat_blocks(d, plan);
  const size_t at = size_t(y0) * plan.outW + x0;
  const bool grey = plan.components == 1;
  to_argb(s.out[0].data() + at, grey ? nullptr : s.out[1].data() + at, grey ? nullptr : s.out[2].data() + at,
          plan.outW, dst, rowBytes, x1 - x0, y1 - y0);
  return Result::Done;
}

}  // namespace capvox::platform::capture::jpeg
