// A device frame cut to the channel's video rectangle and fitted to its bounds.
#include "capture/pipeline.h"

#include <cstring>

namespace capvox::platform::capture {
namespace {

Rect rect_of(int left, int top, int w, int h) {
  return Rect{int16_t(top), int16_t(left), int16_t(top + h), int16_t(left + w)};
}

// whole * num / den, rounded to the nearest; to an even count where `whole` is even.
int share(int whole, int64_t num, int64_t den) {
  const int n = whole % 2 ? int((2 * whole * num + den) / (2 * den)) : int((whole * num + den) / (2 * den)) * 2;
  return std::clamp(n, 1, whole);
}

// Where `part` starts centred in `whole`: at an even place where `whole` is even.
int centred(int whole, int part) {
  const int at = (whole - part) / 2;
  return whole % 2 ? at : at - at % 2;
}

// Every pixel of the rectangle's margins in bounds of bw x bh black (A, R, G, B).
void fill_margins(uint8_t* dst, int rowBytes, int bw, int bh, const Rect& to) {
  static constexpr uint8_t kBlack[4] = {0xFF, 0, 0, 0};
  auto fill = [](uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) std::memcpy(p + 4 * i, kBlack, 4);
  };
  for (int y = 0; y < bh; ++y) {
    uint8_t* row = dst + size_t(y) * rowBytes;
    if (y < to.top || y >= to.bottom) {
      fill(row, bw);
      continue;
    }
    fill(row, to.left);
    fill(row + size_t(to.right) * 4, bw - to.right);
  }
}

}  // namespace

FitPlacement fit_picture(int32_t fit, int vw, int vh, int bw, int bh) {
  FitPlacement p{rect_of(0, 0, vw, vh), rect_of(0, 0, bw, bh)};
  if (fit == kCapvoxFitStretch) return p;
  const int64_t wide = int64_t(vw) * bh, tall = int64_t(bw) * vh;  // picture wider: wide > tall
  if (wide == tall) return p;
  if (fit == kCapvoxFitBars) {
    // Even sides and offsets where the bounds' are, so no chroma pair straddles a bar's edge.
    if (wide > tall) {
      const int h = share(bh, tall, wide);
      p.to = rect_of(0, centred(bh, h), bw, h);
    } else {
      const int w = share(bw, wide, tall);
      p.to = rect_of(centred(bw, w), 0, w, bh);
    }
  } else if (wide > tall) {
    const int w = std::clamp(int((2 * int64_t(vh) * bw + bh) / (2 * int64_t(bh))), 1, vw);
    p.from = rect_of((vw - w) / 2, 0, w, vh);
  } else {
    const int h = std::clamp(int((2 * int64_t(vw) * bh + bw) / (2 * int64_t(bw))), 1, vh);
    p.from = rect_of(0, (vh - h) / 2, vw, h);
  }
  return p;
}

bool fills_bounds(const Channel& c, int vw, int vh) {
  const FitPlacement p = fit_picture(c.fit, vw, vh, width_of(c.bounds), height_of(c.bounds));
  return width_of(p.from) == vw && height_of(p.from) == vh && width_of(p.to) == width_of(c.bounds) &&
         height_of(p.to) == height_of(c.bounds);
}

OSErr frame_pixels(Channel& c, const RawFrame& f, const uint8_t** pixels, int* rowBytes) {
  const uint8_t* src;
  int srcRow;
  if (OSErr err = frame_to_argb(f, c.source, &src, &srcRow)) return err;
  Rect vr = c.video_rect;
  // A device that changed its size since the rectangle was set gives its whole frame.
  if (vr.right > f.width || vr.bottom > f.height) vr = Rect{0, 0, int16_t(f.height), int16_t(f.width)};
  const int bw = width_of(c.bounds), bh = height_of(c.bounds);
  const FitPlacement p = fit_picture(c.fit, width_of(vr), height_of(vr), bw, bh);
  const uint8_t* from = src + size_t(vr.top + p.from.top) * srcRow + size_t(vr.left + p.from.left) * 4;
  const int fw = width_of(p.from), fh = height_of(p.from), tw = width_of(p.to), th = height_of(p.to);
  if (fw == bw && fh == bh && tw == bw && th == bh) {
    *pixels = from;
    *rowBytes = srcRow;
    return noErr;
  }
  c.scaled.resize(size_t(bw) * bh * 4);
  uint8_t* dst = c.scaled.data();
  if (tw != bw || th != bh) fill_margins(dst, bw * 4, bw, bh, p.to);
  scale_argb(from, srcRow, fw, fh, dst + size_t(p.to.top) * bw * 4 + size_t(p.to.left) * 4, bw * 4, tw, th, true);
  *pixels = dst;
  *rowBytes = bw * 4;
  return noErr;
}

}  // namespace capvox::platform::capture
