// The V4L2 camera's choices that need no device: the pixel format and frame size it
// asks for, the colour its format's fields name, and the scaling of its controls to
// the digitizer's 16-bit levels. Its frame times are v4l2_timing.h's.
#pragma once

#include "../../private.h"

#include "device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace capvox::platform::capture::v4l2 {

// Preferred first: MJPEG (passed on as it came), then YUYV and UYVY (packed 4:2:2 the
// codecs take as they are), then what libyuv converts. 0 when nothing offered will do.
CAPVOX_WHITEBOX uint32_t pick_pixel_format(const std::vector<uint32_t>& offered);

struct Size {
  int width, height;
  bool operator==(const Size&) const = default;
};
// Of the sizes offered, `want` itself, else the nearest by area (the smaller on a tie).
CAPVOX_WHITEBOX Size pick_frame_size(const std::vector<Size>& offered, Size want);
// For a stepwise range: `want` clamped into it and onto its steps.
CAPVOX_WHITEBOX Size fit_frame_size(Size min, Size max, Size step, Size want);

// What a camera offers, as VIDIOC_ENUM_FMT, _FRAMESIZES and _FRAMEINTERVALS list it.
struct SizeModes {
  uint32_t type = 1;     // V4L2_FRMSIZE_TYPE_*: discrete (min is the size), continuous, stepwise
  Size min{}, max{}, step{1, 1};
  uint32_t rate_type = 1;    // V4L2_FRMIVAL_TYPE_* of the rates
  std::vector<double> fps;   // discrete: each rate; otherwise the lowest and the highest
};
struct FormatModes {
  uint32_t fourcc = 0;
  std::string description;
  bool compressed = false;
  std::vector<SizeModes> sizes;
};
struct Mode {
  uint32_t fourcc = 0;
  Size size{};
  double fps = 0;
  bool operator==(const Mode&) const = default;
};
// The mode a run asks for: the smallest that covers `bounds` at `fps` (0: any rate),
// MJPEG first where sizes are equal; else the smallest that covers them, else the
// largest, whatever its rate. Its rate is the lowest at or above `fps` (the highest for 0, or when none
// reaches it). `only`, when not 0, is the one format taken. fourcc 0 when nothing
// offered can be converted.
CAPVOX_WHITEBOX Mode choose_mode(const std::vector<FormatModes>& formats, Size bounds, double fps, uint32_t only = 0);
// A format's code as the kernel's tools show it: "-BE" after the big-endian form (the
// code's top bit set).
CAPVOX_WHITEBOX std::string fourcc_name(uint32_t fourcc);
// The modes as the kernel's own tools list them (of a multi-planar device's buffers).
CAPVOX_WHITEBOX std::string modes_text(const std::vector<FormatModes>& formats, bool multiplanar = false);

// The matrix and range of Y'CbCr frames whose format has these colour fields
// (colorspace, ycbcr_enc, quantization), DEFAULT resolved by the kernel's documented
// rules. An encoding with no matrix here (constant-luminance BT.2020, SMPTE 240M, a
// value unknown) is taken as BT.601 limited, as are frames of a kernel too old to
// fill the fields (`extended` false: ycbcr_enc and quantization are then not valid).
CAPVOX_WHITEBOX YcbcrColour ycbcr_colour(uint32_t colorspace, uint32_t ycbcr_enc, uint32_t quantization, bool extended = true);
// "BT.709 full range" and the like; empty for BT.601 limited, the common case.
CAPVOX_WHITEBOX std::string colour_text(YcbcrColour c);

// A control's value in [min, max] as a level 0..65535 and back; the way back lands on
// the control's steps, so a level read from the device gives its value again.
CAPVOX_WHITEBOX uint16_t level_of(int64_t value, int64_t min, int64_t max);
CAPVOX_WHITEBOX int64_t value_of(uint16_t level, int64_t min, int64_t max, int64_t step);

}  // namespace capvox::platform::capture::v4l2
