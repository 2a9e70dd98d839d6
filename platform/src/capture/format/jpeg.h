// JPEG images read without decoding them (jpeg_markers.cpp), and motion JPEG made
// whole (jpeg_tables.cpp): for cameras and clips that hand JPEG over, and for the
// grabber that passes it on.
#pragma once

#include "../../private.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace capvox::platform::capture {

// Length of the whole JPEG image at the start of `data` (SOI up to and with EOI), or 0
// when it is cut short or not a JPEG.
CAPVOX_WHITEBOX size_t jpeg_extent(const uint8_t* data, size_t size);
// The size a JPEG's frame header gives, read without decoding anything; false when
// there is none before the data ends.
bool jpeg_frame_size(const uint8_t* data, size_t size, int* width, int* height);
// Whether the JPEG's header says `width` x `height`.
bool jpeg_has_size(const uint8_t* data, size_t size, int width, int height);
// A JPEG whose first scan uses Huffman tables it does not define (webcams' motion
// JPEG) with the standard ones written in before that scan: into `out`, which keeps
// its capacity from frame to frame, and `data` and `size` set to it. False, and
// nothing changed, when the image has what it needs or is not of that kind.
CAPVOX_WHITEBOX bool complete_huffman_tables(const uint8_t** data, size_t* size, std::vector<uint8_t>& out);

}  // namespace capvox::platform::capture
