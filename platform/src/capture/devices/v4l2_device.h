// A V4L2 camera as a VideoSource: the node opened and probed once (what it is, its
// inputs, controls and modes), a mode chosen for each run and set on the device, and
// frames by mmap streaming, dequeued without blocking from the idle call. Composed of
// the ioctl layer (v4l2_ioctl.h), the decisions (v4l2.h), the control map
// (v4l2_controls.h) and the frame times (v4l2_timing.h); v4l2_scan.cpp makes one a node.
//
// A device that cannot be opened (busy, no permission) is kept as unavailable with
// the reason in the device log. One that goes away while in use answers
// noDeviceForChannel from then on and is said lost (device_lost).
#pragma once

#include "../../private.h"

#include "capture/devices/device.h"
#include "capture/devices/v4l2.h"
#include "capture/devices/v4l2_controls.h"
#include "capture/devices/v4l2_ioctl.h"
#include "capture/devices/v4l2_timing.h"
#include "fd.h"

#include <linux/videodev2.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace capvox::platform::capture::v4l2 {

// Notes when a camera's frames become ready to take, from a thread of its own blocked
// on the device: far tighter bounds of a frame's time than the idle's polls give, for
// the frame timer of a camera whose stamps cannot be trusted. It only polls the
// descriptor, taking no frame and touching nothing else of the camera's; after a
// frame was ready it waits until the grabber has taken one.
class ReadyWatch {
 public:
  ~ReadyWatch() { stop(); }
  void start(int fd);
  void stop();  // before the descriptor stops streaming or is closed; at once
  bool running() const { return thread_.joinable(); }
  // A frame was taken (the oldest the driver held): when it became ready, if that was
  // seen. `after_us` is -1 when it was there before the watch looked; `before_start`,
  // when it was there at the watch's first look, taken as the stream began.
  bool took(int64_t* after_us, int64_t* by_us, bool* before_start);

 private:
  void run(int fd);
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable taken_;
  int wake_ = -1;  // an eventfd that ends the thread's wait
  bool stop_ = false, noted_ = false;
  int64_t after_ = -1, by_ = 0;
  bool before_start_ = false;
  int64_t started_ = 0;
  uint64_t generation_ = 0;  // frames taken
};

class Camera final : public VideoSource {
 public:
  // Opens and probes the node at `path`; see open_ok(), capture() and present().
  explicit Camera(std::string path);
  ~Camera() override;

  const std::string& path() const { return path_; }
  // Whether the node opened, and whether it is a camera that streams (not a metadata
  // or output node).
  bool open_ok() const { return fd_ >= 0; }
  bool capture() const { return capture_; }
  // Whether the device behind the node is still there: a driver may take it away and
  // leave the node (vivid's Disconnect), which answers ENODEV from then on.
  bool present() const;
  // Cameras of one model share the driver's name: the scan lists each after the first
  // as "NAME (2)", "NAME (3)", ..., so that each can be chosen by name.
  const std::string& driver_name() const { return card_; }
  void rename(std::string name) { name_ = std::move(name); }

  std::string name() const override { return name_; }
  int32_t flags() const override { return fd_ >= 0 && !gone_ ? 0 : 1; }
  bool available() const override { return fd_ >= 0 && !gone_; }
  std::vector<std::string> inputs() const override { return inputs_; }
  int input() const override { return input_; }
  OSErr select_input(int index) override;
  std::string describe() const override;

  std::vector<VideoFormat> formats() const override { return {format()}; }
  VideoFormat format() const override { return {width_, height_, fps_}; }

  ImageControls controls() const override { return controls_.read(fd_); }
  ImageControls defaults() const override { return controls_.defaults(); }
  OSErr set_controls(const ImageControls& want) override;
  void set_defaults(const ImageControls&) override {}  // the device's own
  OSErr control_status(uint16_t ImageControls::*field) const override;
  OSErr gamma_status() const override;

  bool frame_ready(int64_t) override { return false; }
  OSErr read_frame(int64_t, std::vector<uint8_t>&) override { return cantDoThatInCurrentMode; }

  bool live() const override { return true; }
  bool exclusive() const override { return true; }
  void request_rate(double fps) override { want_fps_ = fps; }
  void request_size(int width, int height) override { want_size_ = {width, height}; }
  std::string modes() const override { return modes_text(modes_, mplane_); }
  bool request_pixel_format(uint32_t fourcc) override;
  std::string mode() const override;
  int queue_depth() const override;
  // Streams while any user has started it and not stopped.
  OSErr start() override;
  void stop() override;
  // The next frame the driver has filled, without blocking; the buffer before it goes
  // back to the driver first. The frame points into the buffer until the next call.
  OSErr poll_frame(RawFrame& out, bool& got) override;
  // Waits up to `timeout_us` for a frame to be ready to take.
  bool wait_frame(int64_t timeout_us) override;

 private:
  struct Buffer {
    Mapping planes[VIDEO_MAX_PLANES];
  };

  void probe();
  std::string sysfs_name() const;
  void unavailable(const std::string& why);
  void lose(int e);

  void negotiate(bool apply);
  void set_format(uint32_t pick, Size size, double fps);
  double current_fps() const;

  v4l2_buffer buffer_query(v4l2_plane* planes) const { return mmap_buffer(buf_type_, mplane_, planes_, planes); }
  OSErr start_stream();
  OSErr undo_start(int e, const char* step);
  void requeue_held();
  void stop_stream();
  void release_buffers();
  int64_t capture_time(const v4l2_buffer& b);

  std::string path_, name_, card_, bus_, why_, unusable_;
  Fd fd_;
  int open_errno_ = 0;
  bool capture_ = false, gone_ = false, streaming_ = false;
  std::vector<std::string> inputs_;
  int input_ = 0;
  uint32_t buf_type_ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  bool mplane_ = false;
  uint32_t pixfmt_ = 0, planes_ = 1, bytes_per_line_[3] = {};
  YcbcrColour colour_{};  // of the Y'CbCr frames the format gives
  int width_ = 640, height_ = 480;
  // Until a run asks: the device's current size (640x480 where it says none), at the
  // camera's best rate.
  double fps_ = 30.0, want_fps_ = 0;
  uint32_t want_fourcc_ = 0;  // the pixel format asked for; 0: chosen
  Size want_size_{640, 480};
  std::vector<FormatModes> modes_;
  Controls controls_;
  std::vector<Buffer> buffers_;
  int held_ = -1;
  int users_ = 0;
  int64_t stream_start_mono_ = 0, last_stamp_ = -1;
  bool stamps_ok_ = true;
  FrameTimer timer_;
  ReadyWatch watch_;  // from the stream's start until a plausible stamp, and while none is
  int64_t stream_start_us_ = 0;  // on the platform clock
  struct ReadyBounds {
    bool seen = false, before_start = false;
    int64_t after = -1, by = 0;
  } ready_;  // of the frame being taken
};

}  // namespace capvox::platform::capture::v4l2
