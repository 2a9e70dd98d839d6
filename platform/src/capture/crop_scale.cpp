// A device frame cut to the channel's video rectangle and scaled to its bounds.
#include "capture/pipeline.h"

namespace capvox::platform::capture {

OSErr frame_pixels(Channel& c, const RawFrame& f, const uint8_t** pixels, int* rowBytes) {
  const uint8_t* src;
  int srcRow;
  if (OSErr err = frame_to_argb(f, c.source, &src, &srcRow)) return err;
  Rect vr = c.video_rect;
  // A device that changed its size since the rectangle was set gives its whole frame.
  if (vr.right > f.width || vr.bottom > f.height) vr = Rect{0, 0, int16_t(f.height), int16_t(f.width)};
  int vw = width_of(vr), vh = height_of(vr);
  int bw = width_of(c.bounds), bh = height_of(c.bounds);
  const uint8_t* crop = src + size_t(vr.top) * srcRow + size_t(vr.left) * 4;
  if (vw == bw && vh == bh) {
    *pixels = crop;
    *rowBytes = srcRow;
    return noErr;
  }
  c.scaled.resize(size_t(bw) * bh * 4);
  scale_argb(crop, srcRow, vw, vh, c.scaled.data(), bw * 4, bw, bh, true);
  *pixels = c.scaled.data();
  *rowBytes = bw * 4;
  return noErr;
}

}  // namespace capvox::platform::capture
