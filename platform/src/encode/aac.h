// AAC-LC for recordings (libavcodec's own encoder): 16-bit interleaved PCM in, one
// packet of 1024 frames out at a time. Cheap enough to run on the main thread.
#pragma once

#include "../private.h"

#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace capvox::platform::encode {

// Frames of silence every stream of this encoder starts with (its delay), which a
// movie's edit list skips.
constexpr uint32_t kAacPriming = 1024;
constexpr uint32_t kAacFrames = 1024;  // sound frames a packet

struct AacPacket {
  std::vector<uint8_t> data;
  uint32_t frames = kAacFrames;  // of them that are sound rather than the last packet's padding
};

class AacEncoder {
 public:
  // Null when the library has no encoder for it.
  static std::unique_ptr<AacEncoder> open(int rate, int channels);
  ~AacEncoder();

  // The AudioSpecificConfig for the 'esds', and the mean bit rate.
  const std::vector<uint8_t>& config() const { return config_; }
  int bit_rate() const;

  // Encodes `frames` frames of little-endian 16-bit samples; packets finished are added.
  bool add(const uint8_t* pcm, int frames, std::vector<AacPacket>& out);
  // The last frames, padded to a whole packet, and what the encoder holds.
  bool finish(std::vector<AacPacket>& out);

 private:
  AacEncoder() = default;
  bool send(AVFrame* f, std::vector<AacPacket>& out);

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int channels_ = 0;
  int filled_ = 0;       // frames in frame_ so far
  int64_t fed_ = 0;      // sound frames handed in
  int64_t emitted_ = 0;  // frames of the packets handed out, priming included
  std::vector<uint8_t> config_;
};

}  // namespace capvox::platform::encode
