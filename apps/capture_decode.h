// Decoders for reading recordings back (--check-sync): H.264 frames to their mean luma
// and AAC packets to samples, with libavcodec, in decode order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace capture_decode {

class Decoder {
 public:
  // `h264`: H.264 with its 'avcC' payload, else AAC with its AudioSpecificConfig.
  static std::unique_ptr<Decoder> Open(bool h264, const std::vector<uint8_t>& config);
  ~Decoder();

  // The mean luma (0..255) of the frame a sample decodes to; -1 when it does not.
  double Luma(const std::vector<uint8_t>& sample);
  // The magnitudes of a packet's sound, its channels mixed, on a 16-bit scale.
  bool Sound(const std::vector<uint8_t>& packet, std::vector<int>* out);

 private:
  Decoder() = default;
  bool Send(const std::vector<uint8_t>& data);
  ::AVCodecContext* ctx_ = nullptr;
  ::AVFrame* frame_ = nullptr;
  ::AVPacket* packet_ = nullptr;
};

}  // namespace capture_decode
