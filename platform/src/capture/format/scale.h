// Pictures of bytes A, R, G, B scaled (scale.cpp), and the rows of the 3/2 shrink that
// the JPEG decode's row kernels share with it.
#pragma once

#include "../../private.h"

#include <cstdint>

namespace capvox::platform::capture {

// Scales `src` (A, R, G, B) into `dst` (same order, any stride); `opaque` sets every
// alpha of the result to 255.
void scale_argb(const uint8_t* src, int srcRowBytes, int sw, int sh, uint8_t* dst, int dstRowBytes, int dw, int dh,
                bool opaque);

// Shrinking by 3/2 down: output row y is made of these two source rows, the first
// weighted twice (rows 3k, 3k+1 for row 2k; rows 3k+2, 3k+1 for row 2k+1).
inline int heavy_row_3to2(int y) { return y / 2 * 3 + (y & 1) * 2; }
inline int light_row_3to2(int y) { return y / 2 * 3 + 1; }

}  // namespace capvox::platform::capture
