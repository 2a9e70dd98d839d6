// JPEG frames decoded band by band: libjpeg's raw-data interface hands over one row of
// MCUs at a time, and each band is scaled at once, while it is still in cache, into
// planes at the destination's size; the planes become A, R, G, B pixels in the
// destination once the whole image has decoded, so corrupt data leaves it as it was.
// No plane of the image's own size is ever written.
//
// The scratch (libjpeg's memory, the bands, the planes) belongs to the thread, not to a
// sequence: it is sized to the largest frame decoded and shared by every sequence, as
// only one decode runs at a time. After the first frame, a decode allocates nothing.
#pragma once

#include "../../private.h"
#include "capture/format/jpeg_plan.h"

#include <cstddef>
#include <cstdint>

namespace capvox::platform::capture::jpeg {

// The scale, in eighths, whose image of the part drawn (`srcW` x `srcH`) is the
// smallest that still covers `outW` x `outH`; 8 where none does. A frame's chroma may
// ask for more (see the decode): this is the least it is decoded at.
int choose_scale(int srcW, int srcH, int outW, int outH);

enum class Result { Done, NotPlanar, BadData };

// Decodes one frame of `plan.imageW` x `plan.imageH` and writes the part of the
// destination rectangle from column x0 to x1 and row y0 to y1 (in its own coordinates)
// at `dst`, `rowBytes` apart. NotPlanar (a colour space other than Y, Cb, Cr or grey)
// and BadData write nothing.
Result decode(Plan& plan, const uint8_t* data, size_t size, uint8_t* dst, int rowBytes, int x0, int y0, int x1,
              int y1);

// Planes to bytes A, R, G, B (alpha 255): full-range Y, Cb, Cr, or grey when cb is null.
void to_argb(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int stride, uint8_t* dst, int rowBytes, int w,
             int h);

}  // namespace capvox::platform::capture::jpeg
