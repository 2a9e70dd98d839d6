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

// `n` black pixels (A, R, G, B) at `p`: one, then copies doubling.
void fill_black(uint8_t* p, int n) {
  if (n <= 0) return;
  static constexpr uint8_t kBlack[4] = {0xFF, 0, 0, 0};
  std::memcpy(p, kBlack, 4);
  for (size_t done = 4, all = size_t(n) * 4; done < all; done *= 2) std::memcpy(p + done, p, std::min(done, all - done));
}

// Every pixel of the bounds of bw x bh outside `to` black.
void fill_margins(uint8_t* dst, int rowBytes, int bw, int bh, const Rect& to) {
  const size_t row = size_t(bw) * 4;
  auto rows = [&](int from, int end) {
    if (from >= end) return;
    uint8_t* first = dst + size_t(from) * rowBytes;
    fill_black(first, bw);
    for (int y = from + 1; y < end; ++y) std::memcpy(dst + size_t(y) * rowBytes, first, row);
  };
  rows(0, to.top);
  rows(to.bottom, bh);
  for (int y = to.top; y < to.bottom; ++y) {
    uint8_t* r = dst + size_t(y) * rowBytes;
    fill_black(r, to.left);
    fill_black(r + size_t(to.right) * 4, bw - to.right);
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

void fit_argb(const uint8_t* src, int srcRowBytes, int vw, int vh, int32_t fit, uint8_t* dst, int dstRowBytes, int bw,
              int bh) {
  const FitPlacement p = fit_picture(fit, vw, vh, bw, bh);
  const int tw = width_of(p.to), th = height_of(p.to);
  if (tw != bw || th != bh) fill_margins(dst, dstRowBytes, bw, bh, p.to);
  scale_argb(src + size_t(p.from.top) * srcRowBytes + size_t(p.from.left) * 4, srcRowBytes, width_of(p.from),
             height_of(p.from), dst + size_t(p.to.top) * dstRowBytes + size_t(p.to.left) * 4, dstRowBytes, tw, th, true);
}

OSErr frame_pixels(Channel& c, const RawFrame& f, const uint8_t** pixels, int* rowBytes) {
  const uint8_t* src;
  int srcRow;
  if (OSErr err = frame_to_argb(f, c.source, &src, &srcRow)) return err;
  Rect vr = c.video_rect;
  // A device that changed its size since the rectangle was set gives its whole frame.
  if (vr.right > f.width || vr.bottom > f.height) vr = Rect{0, 0, int16_t(f.height), int16_t(f.width)};
  const int vw = width_of(vr), vh = height_of(vr);
  const int bw = width_of(c.bounds), bh = height_of(c.bounds);
  const uint8_t* crop = src + size_t(vr.top) * srcRow + size_t(vr.left) * 4;
  if (vw == bw && vh == bh) {
    *pixels = crop;
    *rowBytes = srcRow;
    return noErr;
  }
  c.scaled.resize(size_t(bw) * bh * 4);
  fit_argb(crop, srcRow, vw, vh, c.fit, c.scaled.data(), bw * 4, bw, bh);
  *pixels = c.scaled.data();
  *rowBytes = bw * 4;
  return noErr;
}

}  // namespace capvox::platform::capture
