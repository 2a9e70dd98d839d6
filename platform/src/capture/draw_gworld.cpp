// Preview without a data procedure (and recording with seqGrabPlayDuringRecord) draws
// the channel's frames into the grabber's 32-bit GWorld.
#include "capture/pipeline.h"

#include "qd_internal.h"

namespace capvox::platform::capture {

void draw_frame(const Grabber& g, const Channel& c, const uint8_t* pixels, int rowBytes) {
  qd::GWorldInfo gw;
  if (!g.port || !qd::info(g.port, &gw) || gw.depth != 32) return;
  int bw = width_of(c.bounds), bh = height_of(c.bounds);
  // Channel bounds are in the port's coordinates; draw the part inside the port.
  int x0 = std::max<int>(c.bounds.left, gw.bounds.left), y0 = std::max<int>(c.bounds.top, gw.bounds.top);
  int x1 = std::min<int>(c.bounds.right, gw.bounds.right), y1 = std::min<int>(c.bounds.bottom, gw.bounds.bottom);
  if (x0 >= x1 || y0 >= y1 || bw <= 0 || bh <= 0) return;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* src = pixels + size_t(y - c.bounds.top) * rowBytes + size_t(x0 - c.bounds.left) * 4;
    uint8_t* dst = gw.base + size_t(y - gw.bounds.top) * gw.rowBytes + size_t(x0 - gw.bounds.left) * 4;
    std::copy(src, src + size_t(x1 - x0) * 4, dst);
  }
  ++counters().frames_drawn;
}

}  // namespace capvox::platform::capture
