// How frames of one sequence are decoded: the decode's scale and, per plane, the
// kernels that bring its rows to the destination's size (see jpeg_strips.h).
#pragma once

#include "../../private.h"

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
  // Down, for the general shrinking kernel: the rows that give each output row a part
  // (the first, how many) and their weights, `rowSpan` places an output.
  std::vector<int32_t> rowFirst, rowCount;
  std::vector<uint16_t> rowWeights;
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

}  // namespace capvox::platform::capture::jpeg
