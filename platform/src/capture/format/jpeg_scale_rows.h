// Rows of a plane scaled on their way to the destination's size: the weights of the
// general kernels and the kernels themselves, a fast one for each ratio that cameras'
// sizes make common (halves, thirds, 3 to 2, 3 to 4) and a table for the rest.
#pragma once

#include "../../private.h"
#include "capture/format/jpeg_plan.h"

#include <cstdint>

namespace capvox::platform::capture::jpeg {

// Kernels, chosen per plane when the layout of the frames is first seen.
enum Vertical { kRows, kRows3to2, kRowsArea, kRowsUp };
enum Horizontal { kCopy, kHalf, kThird, kTwoThirds, kTable, kGrow3to4 };

// Output i of `outs` over `ins` samples: the first sample it takes and the weights of
// 256 of `span` samples from it. Shrinking takes the exact area each output covers (in
// weights of `whole` in all); growing blends the two nearest samples, centres aligned.
void weights_of(int i, int ins, int outs, int span, int* first, uint16_t* w, int whole = 256);
// The samples one output of `outs` over `ins` may take.
int span_of(int ins, int outs);

// One row across, by the plane's horizontal kernel: `w` outputs.
void across(const PlaneWay& p, const uint8_t* s, uint8_t* d, int w);
// Two rows blended, weights of 256.
void blend_rows(const uint8_t* a, const uint8_t* b, int wa, int wb, uint8_t* d, int w);
// `n` rows weighed into one, weights of kRowWhole in all, none of them zero.
constexpr int kRowWhole = 128;
void weigh_rows(const uint8_t* const* rows, const uint16_t* weights, int n, uint8_t* d, int w);
// Rows 3k, 3k+1 weighted 2:1 into output 2k, rows 3k+1, 3k+2 1:2 into 2k+1, and
// `Across` (1 or 2) samples into one: the exact area of each output.
template <int Across>
void shrink_3to2(const uint8_t* heavy, const uint8_t* light, uint8_t* out, int w);

}  // namespace capvox::platform::capture::jpeg
