// A channel's data rate: JPEG quality follows the rate host code asked for, and the
// rate a channel records at estimates the time left to record.
#include "capture/pipeline.h"

namespace capvox::platform::capture {

void adapt_quality(Channel& c) {
  if (c.requested_rate <= 0 || frame_codec(c) != FourCC("jpeg")) return;
  int64_t budget = int64_t(c.requested_rate) * 65536 / effective_rate(c);
  if (int64_t(c.encoded.size()) > budget && c.run.quality > 10)
    c.run.quality = std::max(10, c.run.quality - 10);
  else if (int64_t(c.encoded.size()) * 2 < budget && c.run.quality < kJpegQuality)
    c.run.quality = std::min(kJpegQuality, c.run.quality + 5);
}

int64_t channel_data_rate(const Channel& c) {
  if (!c.is_video()) return int64_t(sound_hz(c)) * sound_frame_bytes(c);
  int64_t frame = c.last_frame_bytes ? c.last_frame_bytes : int64_t(width_of(c.bounds)) * height_of(c.bounds) / 8;
  return frame * effective_rate(c) / 65536;
}

}  // namespace capvox::platform::capture
