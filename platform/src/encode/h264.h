// H.264 for recordings (libx264), on a worker thread of its own: the grabber hands a
// frame over and goes on; what the encoder finished is taken at the next frame or idle.
// The queue is bounded: a frame handed over while it is full is dropped and counted,
// so a slow encoder never holds up the main thread.
#pragma once

#include "../private.h"

#include <platform/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct x264_t;  // the library's encoder

namespace capvox::platform::encode {

struct H264Settings {
  int width = 0, height = 0;
  int64_t frame_duration = 3000;  // in `time_scale`
  int time_scale = 90000;
  int keyframe_seconds = 2;  // a key frame at the first frame this long after the last
  int quality = 0x200;  // spatial quality, codecMinQuality .. codecLosslessQuality
  int64_t bytes_per_second = 0;  // a data rate to hold instead of a quality; 0: none
};

// The constant rate factor of a spatial quality (documented in the README).
CAPVOX_WHITEBOX float crf_of_quality(int quality);

struct H264Frame {
  std::vector<uint8_t> data;  // NAL units each after its 32-bit big-endian length
  int64_t time = 0;           // decode time, as handed over
  int32_t composition = 0;    // presentation time minus decode time
  bool key = false;
};

class CAPVOX_WHITEBOX H264Encoder {
 public:
  // Null when the library refuses the settings.
  static std::unique_ptr<H264Encoder> open(const H264Settings& s);
  ~H264Encoder();

  // The decoder configuration record ('avcC' payload): profile, level, SPS and PPS.
  const std::vector<uint8_t>& config() const { return config_; }

  // A frame of 32-bit pixels (bytes A, R, G, B) at the settings' size, converted here
  // and encoded on the worker. `key`: it starts a segment. False when it was dropped.
  bool submit(const uint8_t* argb, int rowBytes, int64_t time, bool key);
  // A JPEG of the settings' size, decoded here straight into the picture's planes (no
  // RGB between). codecBadDataErr when it does not decode; *taken: not dropped.
  OSErr submit_jpeg(const uint8_t* jpeg, size_t size, int64_t time, bool key, bool* taken);
  // The frames finished so far, in decode order.
  void take(std::vector<H264Frame>& out);
  // Waits for every frame handed over, flushes the encoder, and takes the rest.
  void finish(std::vector<H264Frame>& out);
  int64_t dropped() const { return dropped_; }

 private:
  struct Picture {
    std::vector<uint8_t> planes;  // I420
    int64_t time = 0;
    bool key = false;
  };
  H264Encoder() = default;
  std::unique_ptr<Picture> slot();
  bool queue(std::unique_ptr<Picture> pic, int64_t time, bool key);
  void run();
  void encode(Picture* p);

  ::x264_t* enc_ = nullptr;
  int width_ = 0, height_ = 0;
  int64_t key_every_ = 0;           // time between key frames
  int64_t next_key_ = INT64_MIN;    // time from which the next frame is one
  std::vector<uint8_t> config_;
  std::vector<uint8_t> argb_;  // the frame in libyuv's byte order, for its full-range conversion
  std::vector<uint8_t> jpeg_planes_;  // a 4:2:2 or 4:4:4 JPEG's planes, before its chroma is halved
  void* jpeg_ = nullptr;  // TurboJPEG's decompressor
  std::mutex m_;
  std::condition_variable wake_, idle_;
  std::deque<std::unique_ptr<Picture>> queue_;
  std::vector<std::unique_ptr<Picture>> spare_;
  std::vector<H264Frame> done_;
  bool stop_ = false, flush_ = false;
  int64_t dropped_ = 0;
  std::thread worker_;
};

// Bitstream helpers, also for reading recordings back: the NAL units of a sample of
// length-prefixed units, false when the lengths do not tile it.
bool split_nal_units(const uint8_t* p, size_t n, std::vector<std::pair<const uint8_t*, size_t>>* units);

}  // namespace capvox::platform::encode
