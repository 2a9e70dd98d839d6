// What a device back-end may use of the platform: the device interface, the clock and
// live counts, the frame kinds it hands over and the conversions of them, the device
// log, and registration. Back-ends include this and nothing of the grabber's own state.
#pragma once

#include "capture/devices/device.h"
#include "trace.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace capvox::platform::capture {

// A back-end of real devices registers itself with a scan that lists its devices now,
// reusing the objects in `known` for devices still present. They are listed before
// the synthetic ones unless the test platform was asked for.
using VideoScan = std::vector<std::shared_ptr<VideoSource>> (*)(const std::vector<std::shared_ptr<VideoSource>>& known);
using SoundScan = std::vector<std::shared_ptr<SoundSource>> (*)(const std::vector<std::shared_ptr<SoundSource>>& known);
bool register_video_backend(const char* name, VideoScan scan);
bool register_sound_backend(const char* name, SoundScan scan);

// Tells the component registry that a device list changed, so that the digitizers
// follow it.
void devices_changed();

// A message about a device for the person running the program (why it is unavailable).
void device_log(const std::string& message);

// Counters seen by the testing API (overruns, drops).
testing::CaptureCounters& counters();

// A device frame as A, R, G, B pixels: `f.data` itself when it already is, else
// converted once into `scratch`. Returns codecBadDataErr for a frame that does not
// decode, noCodecErr for a layout nothing here converts.
OSErr frame_to_argb(const RawFrame& f, std::vector<uint8_t>& scratch, const uint8_t** pixels, int* rowBytes);
// Whether libyuv converts the V4L2 pixel format `fourcc` to ARGB.
bool convertible_fourcc(uint32_t fourcc);
// Length of the whole JPEG image at the start of `data` (SOI up to and with EOI), or 0
// when it is cut short or not a JPEG.
size_t jpeg_extent(const uint8_t* data, size_t size);
// The size a JPEG's frame header gives, read without decoding anything; false when
// there is none before the data ends.
bool jpeg_frame_size(const uint8_t* data, size_t size, int* width, int* height);

}  // namespace capvox::platform::capture
