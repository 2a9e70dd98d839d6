// The H.264 video of a clip played as a camera, decoded with libavcodec: frames in the
// order they are shown, each as 4:2:0 planes in the matrix and range the stream gives.
// Decoding goes forward from the last frame asked for; a frame before it (the clip
// looping) starts the decoder again from the first.
#pragma once

#include "../../private.h"

#include "capture/devices/device.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace capvox::platform::capture {

class AvcClipDecoder {
 public:
  // `config`: the track's 'avcC' payload. Null, with the reason, when the stream is of a
  // kind it cannot take (not 8-bit 4:2:0) or there is no decoder.
  static std::unique_ptr<AvcClipDecoder> open(const std::vector<uint8_t>& config, std::string* why);
  ~AvcClipDecoder();

  // Reads sample k (decode order, from 0) of the `samples` the track holds.
  using ReadSample = std::function<OSErr(uint64_t k, std::vector<uint8_t>& bytes)>;
  // The frame shown `index`-th (from 0), in `out`'s planes until the next call;
  // eofErr past the last.
  OSErr frame(uint64_t index, uint64_t samples, const ReadSample& read, RawFrame& out);

 private:
  AvcClipDecoder() = default;
  OSErr restart();
  OSErr take(RawFrame& out);

  ::AVCodecContext* ctx_ = nullptr;
  ::AVFrame* frame_ = nullptr;
  ::AVPacket* packet_ = nullptr;
  uint64_t sent_ = 0;     // samples sent
  uint64_t shown_ = 0;    // frames received
  bool drained_ = false;  // the end was sent
  bool held_ = false;     // the last frame received is in planes_, as last_
  RawFrame last_;
  std::vector<uint8_t> sample_, planes_;
};

}  // namespace capvox::platform::capture
