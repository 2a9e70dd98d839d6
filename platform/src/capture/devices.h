// Capture devices behind one interface. The synthetic camera and microphone are the
// built-in defaults; a V4L2 camera or an ALSA source fits the same shape: named inputs,
// image controls, formats, and a poll that never blocks.
#pragma once

#include <platform/capture.h>
#include <platform/testing.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace capvox::platform::capture {

using testing::ImageControls;

struct VideoFormat {
  int width;
  int height;
  double fps;  // the device's own rate
};

// What every device has: a name, flags and named inputs, one of them selected.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  virtual int32_t flags() const = 0;
  virtual std::vector<std::string> inputs() const = 0;
  virtual int input() const = 0;
  virtual OSErr select_input(int index) = 0;
  // Whether the device can be opened now. May take time (a real device is probed), so
  // device lists ask only when told to.
  virtual bool available() const { return true; }
  // Icon data for device lists; empty when the device has none.
  virtual std::vector<uint8_t> icon() const { return {}; }
};

class VideoSource : public Device {
 public:
  virtual std::vector<VideoFormat> formats() const = 0;
  virtual VideoFormat format() const = 0;  // the format frames come in

  virtual ImageControls controls() const = 0;
  virtual ImageControls defaults() const = 0;
  virtual OSErr set_controls(const ImageControls& c) = 0;
  virtual void set_defaults(const ImageControls& c) = 0;

  // Whether frame `index` of a run (1-based) can be had without waiting.
  virtual bool frame_ready(int64_t index) = 0;
  // Frame `index` in the device's format: bytes A, R, G, B, rows packed.
  virtual OSErr read_frame(int64_t index, std::vector<uint8_t>& argb) = 0;
};

class SoundSource : public Device {
 public:
  virtual int sample_rate() const = 0;
  virtual int channels() const = 0;  // 16-bit samples, interleaved
  virtual bool block_ready(int64_t first_sample, int count) = 0;
  // `count` frames from sample `first_sample` of a run, scaled by gain (1.0 = as is).
  virtual OSErr read_block(int64_t first_sample, int count, double gain, int16_t* out) = 0;
  virtual double level() const = 0;  // peak of the last block, 0..1
};

std::shared_ptr<VideoSource> make_synthetic_camera(const testing::VideoDeviceSpec& spec);
std::shared_ptr<SoundSource> make_synthetic_microphone(const testing::SoundDeviceSpec& spec);

// The device lists (defaults after reset).
const std::vector<std::shared_ptr<VideoSource>>& video_sources();
const std::vector<std::shared_ptr<SoundSource>>& sound_sources();
void reset_devices();

}  // namespace capvox::platform::capture
