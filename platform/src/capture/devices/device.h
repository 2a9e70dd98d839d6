// Capture devices behind one interface. The synthetic camera and microphone are the
// built-in defaults; a V4L2 camera or an ALSA source fits the same shape: named inputs,
// image controls, formats, and a poll that never blocks.
#pragma once

#include "../../private.h"

// Relative: the tests of v4l2.h's decisions have only the source root to include from.
#include "../format/frame.h"

#include <platform/capture.h>
#include <platform/synthetic.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace capvox::platform::capture {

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
  // What a person listing devices may want to know (node, formats); may be empty.
  virtual std::string describe() const { return {}; }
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
  // Frame `index` as the device has it. By default the frame read_frame renders.
  virtual OSErr read_raw(int64_t index, RawFrame& out) {
    OSErr e = read_frame(index, raw_);
    if (e) return e;
    VideoFormat f = format();
    out = RawFrame{kArgbFrame, 0, raw_.data(), raw_.size(), f.width, f.height, f.width * 4, -1};
    return noErr;
  }

  // A live device captures on its own clock: the grabber polls it (poll_frame) instead
  // of asking for frame `index` when the schedule says it is due.
  virtual bool live() const { return false; }
  // Whether a new channel runs at the device's own rate, as on a camera, a clip or the
  // synthetic camera; one that says none starts at the platform's 15 frames a second.
  virtual bool own_rate() const { return true; }
  // Frames the device's queue holds: after a stall at most this many are delivered.
  virtual int queue_depth() const { return 4; }
  // Live devices: the oldest frame captured and not yet taken, without waiting.
  // Sets `got` false when there is none; an error ends the run's delivery.
  virtual OSErr poll_frame(RawFrame&, bool& got) {
    got = false;
    return noErr;
  }
  // Live devices: waits up to `timeout_us` for a frame to be ready to take, and says
  // whether one is. A device that cannot wait says false at once.
  virtual bool wait_frame(int64_t /*timeout_us*/) { return false; }
  // The rate the next run asks for (frames per second, 0: as fast as it goes); a
  // device that can change its rate takes the nearest it has.
  virtual void request_rate(double /*fps*/) {}
  // The frame size the next run's bounds need; a device with several modes picks one.
  virtual void request_size(int /*width*/, int /*height*/) {}
  // The pixel format (V4L2 code) the next runs take, at the size and rate they ask;
  // 0 lets the device choose. False, and nothing changed, when it offers no such
  // format that can be converted.
  virtual bool request_pixel_format(uint32_t fourcc) { return fourcc == 0; }
  // Every mode the device offers, as a listing; empty for a device of one mode.
  virtual std::string modes() const { return {}; }
  // The mode frames come in now, e.g. "YUYV 1280x720 at 30 fps"; empty when fixed.
  virtual std::string mode() const { return {}; }
  // Whether the device streams for one grabber at a time, as a real camera does: while
  // one grabber's run streams from it, it is busy for every other grabber.
  virtual bool exclusive() const { return false; }
  // Streaming on and off around a run (live devices, files).
  virtual OSErr start() { return noErr; }
  virtual void stop() {}
  // digiUnimpErr for a control the device lacks.
  virtual OSErr control_status(uint16_t ImageControls::*) const { return noErr; }
  virtual OSErr gamma_status() const { return noErr; }

 private:
  std::vector<uint8_t> raw_;
};

class SoundSource : public Device {
 public:
  virtual int sample_rate() const = 0;
  virtual int channels() const = 0;  // 16-bit samples, interleaved
  // Frames are numbered from when the device began capturing (see start()).
  virtual bool block_ready(int64_t first_sample, int count) = 0;
  // `count` frames from sample `first_sample`, scaled by gain (1.0 = as is).
  virtual OSErr read_block(int64_t first_sample, int count, double gain, int16_t* out) = 0;
  virtual double level() const = 0;  // peak of the last block, 0..1
  // A live device captures on its own clock: its blocks go as soon as it has them.
  virtual bool live() const { return false; }
  // Capturing on and off around a run, as near the rate and channels asked as the
  // device can; sample_rate() and channels() then say what it gives. A device that
  // buffers what it captured keeps at least `longest_read_s` (a record chunk) of it.
  // Runs of several grabbers share a device on its own clock: the first start opens
  // it, and a start while it captures joins in, in the format it was opened with (the
  // channel converts), keeping what the longest read needs. `*first_frame` is the
  // frame this run begins at: 0 for the first, the latest captured for one joining.
  // Each start is ended by one stop; the last stop closes the device.
  virtual OSErr start(int /*rate*/, int /*channels*/, double /*longest_read_s*/, int64_t* first_frame) {
    *first_frame = 0;
    return noErr;
  }
  virtual void stop() {}
  // A device on a clock of its own: how many frames it had captured since it began at
  // a recent moment of the platform clock, so that its real rate can be measured.
  // False for a device the grabber clocks itself. The level meter reads the frames
  // just before `samples` as the device's latest.
  virtual bool clock_point(int64_t* /*samples*/, int64_t* /*at_us*/) { return false; }
};

}  // namespace capvox::platform::capture
