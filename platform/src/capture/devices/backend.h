// What a device back-end may use of the platform: the device interface, the clock and
// live counts, the frame kinds it hands over and the conversions of them, the device
// log, and registration. Back-ends include this and nothing of the grabber's own state.
#pragma once

#include "../../private.h"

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
CAPVOX_WHITEBOX bool register_video_backend(const char* name, VideoScan scan);
CAPVOX_WHITEBOX bool register_sound_backend(const char* name, SoundScan scan);

// Tells the component registry that a device list changed, so that the digitizers
// follow it.
void devices_changed();

// A message about a device for the person running the program (why it is unavailable).
void device_log(const std::string& message);
// A device in use went away (unplugged, its driver gone): logged, and listed by name
// for lost_devices().
void device_lost(const std::string& name, const std::string& message);

// What the capture pipeline did, for the testing API (testing.h's CaptureCounters).
struct Counters {
  int64_t frames_delivered = 0;
  int64_t sound_blocks_delivered = 0;
  int64_t frames_drawn = 0;
  int64_t data_proc_errors = 0;
  int64_t frames_dropped = 0;
  int64_t frames_passed_through = 0;
  int64_t sound_overruns = 0;
};
Counters& counters();

// A device frame as A, R, G, B pixels: `f.data` itself when it already is, else
// converted once into `scratch`. Returns codecBadDataErr for a frame that does not
// decode, noCodecErr for a layout nothing here converts.
OSErr frame_to_argb(const RawFrame& f, std::vector<uint8_t>& scratch, const uint8_t** pixels, int* rowBytes);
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
// Length of the whole JPEG image at the start of `data` (SOI up to and with EOI), or 0
// when it is cut short or not a JPEG.
CAPVOX_WHITEBOX size_t jpeg_extent(const uint8_t* data, size_t size);
// A JPEG whose first scan uses Huffman tables it does not define (webcams' motion
// JPEG) with the standard ones written in before that scan: into `out`, which keeps
// its capacity from frame to frame, and `data` and `size` set to it. False, and
// nothing changed, when the image has what it needs or is not of that kind.
CAPVOX_WHITEBOX bool complete_huffman_tables(const uint8_t** data, size_t* size, std::vector<uint8_t>& out);
// The size a JPEG's frame header gives, read without decoding anything; false when
// there is none before the data ends.
bool jpeg_frame_size(const uint8_t* data, size_t size, int* width, int* height);

}  // namespace capvox::platform::capture
