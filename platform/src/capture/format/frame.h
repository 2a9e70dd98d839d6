// A frame as a device hands it over: its kind, its planes and the colour of its codes.
// Back-ends fill it in; the conversions here and the grabber read it.
#pragma once

#include "../../private.h"

#include <platform/types.h>

#include <cstddef>
#include <cstdint>

namespace capvox::platform::capture {

// Kinds of frame a device hands over. Frames in a compressor's own format ("jpeg",
// "yuvs", "2vuy") reach a channel with that compressor as they came; the others are
// converted once.
constexpr OSType kArgbFrame = FourCC("ARGB");   // bytes A, R, G, B, `stride` per row
constexpr OSType kOtherFrame = FourCC("yuvc");  // `fourcc` names a layout convert_frame takes

// Rows of samples, `stride` bytes apart.
struct Plane {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int stride = 0;
};

// How a Y'CbCr frame's codes map to colour: the matrix that made them from R'G'B', and
// whether they span all 8 bits or the studio range (luma 16-235, chroma 16-240).
enum class YcbcrMatrix : uint8_t { Bt601, Bt709, Bt2020 };
struct YcbcrColour {
  YcbcrMatrix matrix = YcbcrMatrix::Bt601;
  bool full_range = false;
  bool operator==(const YcbcrColour&) const = default;
};

// One frame as the device delivered it; valid until the next read from the device.
// `data`, `size` and `stride` are its first plane, or all of it.
struct RawFrame {
  OSType type = kArgbFrame;
  uint32_t fourcc = 0;  // kOtherFrame: the V4L2 (libyuv) pixel format code
  const uint8_t* data = nullptr;
  size_t size = 0;
  int width = 0, height = 0, stride = 0;
  int64_t capture_us = -1;  // on the platform clock; -1: the grabber's schedule
  int64_t lost_before = 0;  // live devices: frames the device lost just before this one
  // Layouts whose chroma planes lie in buffers of their own (multi-planar devices):
  // those planes, in the layout's order.
  Plane chroma[2] = {};
  YcbcrColour colour{};  // Y'CbCr layouts
};

}  // namespace capvox::platform::capture
