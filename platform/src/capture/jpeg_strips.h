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

#include "../private.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace capvox::platform::capture::jpeg {

// How one plane of the decoded image becomes a plane of the destination's size.
struct PlaneWay {
  int width = 0, height = 0;            // samples of the plane as decoded
  int left = 0, top = 0, w = 0, h = 0;  // the part drawn, in those samples
  int vertical = 0, horizontal = 0;     // kernels, chosen once
  std::vector<int32_t> first;           // general horizontal kernel: first sample of each output
  std::vector<uint16_t> weights;        // and its weights of 256, `span` a sample
  int span = 0;
  std::vector<int32_t> rowFirst;        // the same down, for the general shrinking kernel
  std::vector<uint16_t> rowWeights;     // (weights with the zeros at the end left out
  std::vector<uint8_t> rowCount;        // of each row's count)
  int rowSpan = 0;
};

struct Plan {
  // Chosen when the sequence begins.
  int imageW = 0, imageH = 0;                 // of the frames
  int srcL = 0, srcT = 0, srcW = 0, srcH = 0;  // the part of them drawn
  int outW = 0, outH = 0;                     // the destination rectangle's size
  int scale = 8;                              // the smallest decode's scale, in eighths (choose_scale)
  // Chosen when frames of a sampling are first seen: the decode's scale for them.
  uint32_t sampling = 0;
  int decodeScale = 8;
  // The frames' layout the plane ways were made for.
  int components = 0;
  int layout[3][4] = {};  // per component: width, height, rows per band, DCT size
  PlaneWay planes[3];
  // Per component, the percentage of blocks that were flat when last looked for, so
  // that they are looked for only where that pays; and the frames decoded.
  int flatShare[3] = {100, 100, 100};
  unsigned frames = 0;
};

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
