// Salvage of H.264 frames from the media of a recording whose journal lost them: each
// sample is a run of NAL units, each after its 32-bit length, ending with the one
// slice of a picture. A run counts as a frame only when libavcodec decodes it,
// strictly, after the frames before it; sound packets between frames (AAC, which has
// no bounds of its own) are passed over.
#pragma once

#include "../private.h"

#include "movie/salvage.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace capvox::platform::movie::salvage {

class AvcScanner {
 public:
  // `config`: the track's 'avcC' payload. Null when there is no decoder for it.
  static std::unique_ptr<AvcScanner> open(const std::vector<uint8_t>& config);
  ~AvcScanner();

  // Decodes a frame known to be whole (from the last key frame before a range), so
  // that the frames salvaged after it find their references.
  void prime(const uint8_t* p, size_t n);
  // The frames of [from, to) of `file`; with `soundBetween`, bytes that begin no frame
  // are sound and skipped, otherwise the range must be frames alone. `skipped`: the
  // bytes of the range that are no frame.
  Found scan(const uint8_t* file, int64_t from, int64_t to, bool tail, bool soundBetween, int64_t* skipped);

 private:
  AvcScanner() = default;
  bool decodes(const uint8_t* p, size_t n);
  ::AVCodecContext* ctx_ = nullptr;
  ::AVPacket* packet_ = nullptr;
  ::AVFrame* frame_ = nullptr;
};

// The length of the frame (access unit) at the start of p[0, n): non-picture units (SEI,
// SPS, PPS, delimiter) and then one slice; 0 when the bytes are none. *cut: they run
// out inside one.
size_t avc_frame(const uint8_t* p, size_t n, bool* cut);
// Whether the frame of length-prefixed units holds an IDR slice.
bool avc_key_frame(const uint8_t* p, size_t n);

}  // namespace capvox::platform::movie::salvage
