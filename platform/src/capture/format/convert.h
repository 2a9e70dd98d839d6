// Device frames into bytes A, R, G, B (convert.cpp): what back-ends ask of a layout
// before they offer it, and the conversion the grabber and the clip cameras run.
#pragma once

#include "../../private.h"

#include "capture/format/frame.h"

#include <platform/types.h>

#include <cstdint>
#include <vector>

namespace capvox::platform::capture {

// Whether convert_frame takes the V4L2 pixel format `fourcc`, whether that layout
// keeps its chroma planes in buffers of their own (RawFrame::chroma), and whether it
// is Y'CbCr (converted in RawFrame::colour).
CAPVOX_WHITEBOX bool convertible_fourcc(uint32_t fourcc);
CAPVOX_WHITEBOX bool separate_chroma_planes(uint32_t fourcc);
bool ycbcr_fourcc(uint32_t fourcc);
// A frame of packed 4:2:2 ("yuvs", "2vuy") or of a V4L2 layout (kOtherFrame) as bytes
// A, R, G, B at `dst`, `rowBytes` apart, each of its planes read at its own stride,
// Y'CbCr in the frame's matrix and range.
// codecBadDataErr when the frame holds less than its size needs, noCodecErr for a
// layout not converted here.
CAPVOX_WHITEBOX OSErr convert_frame(const RawFrame& f, uint8_t* dst, int rowBytes);
// A device frame as A, R, G, B pixels: `f.data` itself when it already is, else
// converted once into `scratch`. Returns codecBadDataErr for a frame that does not
// decode, noCodecErr for a layout nothing here converts.
OSErr frame_to_argb(const RawFrame& f, std::vector<uint8_t>& scratch, const uint8_t** pixels, int* rowBytes);

}  // namespace capvox::platform::capture
