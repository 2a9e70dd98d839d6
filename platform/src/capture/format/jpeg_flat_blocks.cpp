// Flat blocks: a block whose only coefficient is its DC decoded without libjpeg's
// transform, through the routine slots jpeg_internals.h exposes.
#include "capture/format/jpeg_decoder.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace capvox::platform::capture::jpeg {
namespace {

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

}  // namespace

// After jpeg_start_decompress has chosen libjpeg's transforms: the components whose
// blocks go through flat_or_transform this frame, for the sizes whose levels are known.
void look_for_flat_blocks(Decoder& d, const Plan& plan) {
  jpeg_decompress_struct& c = d.cinfo;
  std::memset(d.blocks, 0, sizeof d.blocks);
  if (c.dct_method != JDCT_IFAST) return;  // the 8x8 level above is the fast transform's
  BlockRoutine* routines = block_routines(&c);
  if (!routines) return;
  for (int i = 0; i < std::min(c.num_components, 3); ++i) {
    if (plan.flatShare[i] < kWorthIt && plan.frames % kLookAgain != 0) continue;
    BlockRoutine flat = nullptr;
    switch (c.comp_info[i].DCT_scaled_size) {
      case 8: flat = flat_or_transform<8, false>; break;
      case 4: flat = flat_or_transform<4, true>; break;
      case 2: flat = flat_or_transform<2, true>; break;
      default: continue;  // 1x1 is the DC alone already
    }
    if (!routines[i] || routines[i] == flat) continue;
    d.transform[i] = routines[i];
    routines[i] = flat;
  }
}

void count_flat_blocks(const Decoder& d, Plan& plan) {
  for (int i = 0; i < 3; ++i)
    if (const uint32_t n = d.blocks[i][0] + d.blocks[i][1]) plan.flatShare[i] = int(uint64_t(d.blocks[i][1]) * 100 / n);
  ++plan.frames;
}

}  // namespace capvox::platform::capture::jpeg
