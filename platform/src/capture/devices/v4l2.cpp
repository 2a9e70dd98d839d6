// The decisions of v4l2.h: which format, size and mode a camera is asked for, how its
// modes are listed, the colour its format's fields name, and its controls' levels.
#include "capture/devices/v4l2.h"

#include "capture/devices/backend.h"
#include "capture/format/convert.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace capvox::platform::capture::v4l2 {

// The fixed preference list is searched before the device's own order, so MJPEG wins even when a
// device lists it last. If nothing preferred is offered, the first format that convertible_fourcc
// accepts is taken, and 0 means none will do. Other code here passes a one-element list to ask
// whether a single format is usable.
uint32_t pick_pixel_format(const std::vector<uint32_t>& offered) {
  const uint32_t preferred[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY};
  for (uint32_t p : preferred)
    if (std::find(offered.begin(), offered.end(), p) != offered.end()) return p;
  for (uint32_t f : offered)
    if (convertible_fourcc(f)) return f;
  return 0;
}

// An exact match returns at once; otherwise the nearest pixel count wins, whatever the shape, and
// a tie goes to the smaller size. For 640x480 (307200 pixels) with 320x240 and 800x600 offered,
// the distances are 230400 and 172800, so 800x600 is chosen. An empty list gives back the wanted
// size.
Size pick_frame_size(const std::vector<Size>& offered, Size want) {
  if (offered.empty()) return want;
  const int64_t area = int64_t(want.width) * want.height;
  Size best = offered.front();
  // A negative distance marks that nothing has been measured yet, so the first size in the list is
  // accepted whatever its distance.
  int64_t bestDist = -1, bestArea = 0;
  for (Size s : offered) {
    if (s == want) return s;
    int64_t a = int64_t(s.width) * s.height, d = std::llabs(a - area);
    if (bestDist < 0 || d < bestDist || (d == bestDist && a < bestArea)) best = s, bestDist = d, bestArea = a;
  }
  return best;
}

// Clamping comes first, then rounding down onto the grid that starts at the minimum, not at zero.
// With a range of 16 to 1920 in steps of 16, a wanted 650 becomes 16 + 634 / 16 * 16 = 640.
// Rounding down keeps the result from passing the maximum.
Size fit_frame_size(Size min, Size max, Size step, Size want) {
  auto fit = [](int v, int lo, int hi, int st) {
    v = std::clamp(v, lo, hi);
    if (st > 1) v = lo + (v - lo) / st * st;
    return v;
  };
  return {fit(want.width, min.width, max.width, step.width), fit(want.height, min.height, max.height, step.height)};
}

namespace {

// MJPEG first, then packed 4:2:2, then what converts; -1 for what does not.
int format_rank(uint32_t f) {
  if (!pick_pixel_format({f})) return -1;
  const uint32_t order[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY};
  // Halving the index puts the two JPEG codes in rank 0 and the two packed 4:2:2 codes in rank 1,
  // so codes of one kind tie and are separated by other criteria.
  for (int i = 0; i < 4; ++i)
    if (order[i] == f) return i / 2;
  return 2;
}

}  // namespace

Mode choose_mode(const std::vector<FormatModes>& formats, Size bounds, double fps, uint32_t only) {
  struct Candidate {
    Mode mode;
    int group, rank;
    int64_t area;
    double top;
  };
  std::optional<Candidate> best;
  for (const FormatModes& f : formats) {
    const int rank = format_rank(f.fourcc);
    if (rank < 0 || (only && f.fourcc != only)) continue;
    for (const SizeModes& s : f.sizes) {
      Size size = s.min;
      if (s.type != V4L2_FRMSIZE_TYPE_DISCRETE) {  // the bounds rounded up onto the steps
        Size st{std::max(1, s.step.width), std::max(1, s.step.height)};
        size = fit_frame_size(s.min, s.max, st, {bounds.width + st.width - 1, bounds.height + st.height - 1});
      }
      double top = s.fps.empty() ? 0 : *std::max_element(s.fps.begin(), s.fps.end());
      double rate = top;
      if (fps > 0 && !s.fps.empty()) {
        if (s.rate_type == V4L2_FRMIVAL_TYPE_DISCRETE) {
          for (double r : s.fps)
            if (r >= fps - 0.01 && r < rate) rate = r;
        } else {
          rate = std::clamp(fps, s.fps.front(), top);
        }
      }
      const bool covers = size.width >= bounds.width && size.height >= bounds.height;
      const bool meets = fps <= 0 || s.fps.empty() || top >= fps - 0.01;
      // Where nothing covers the bounds the largest mode is taken whatever its rate, as
      // a driver's own TRY_FMT answers: the picture scaled down least.
      const int group = covers ? (meets ? 0 : 1) : 2;
      Candidate c{{f.fourcc, size, rate}, group * 2 + (meets ? 0 : 1), rank, int64_t(size.width) * size.height, top};
      auto better = [&](const Candidate& a, const Candidate& b) {
        if (a.group / 2 != b.group / 2) return a.group < b.group;
        if (a.group < 4 && a.group != b.group) return a.group < b.group;
        if (a.area != b.area) return a.group < 4 ? a.area < b.area : a.area > b.area;
        if (a.group != b.group) return a.group < b.group;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.top > b.top;
      };
      if (!best || better(c, *best)) best = c;
    }
  }
  return best ? best->mode : Mode{};
}

// The code's characters sit lowest byte first. Bit 31 marks a big-endian variant in V4L2, so it is
// masked out of the fourth character and shown as a "-BE" suffix instead.
std::string fourcc_name(uint32_t f) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char((f >> (8 * i)) & (i == 3 ? 0x7F : 0xFF));
  return f & (1u << 31) ? s + "-BE" : s;
}

namespace {

// Gives the interval and the rate together, 30 becoming "0.033s (30.000 fps)". A rate of zero
// prints an interval of 0 instead of dividing by it.
std::string rate_text(double fps) {
  char b[64];
  std::snprintf(b, sizeof b, "%.3fs (%.3f fps)", fps > 0 ? 1.0 / fps : 0.0, fps);
  return b;
}

}  // namespace

std::string modes_text(const std::vector<FormatModes>& formats, bool multiplanar) {
  std::string out = std::string("ioctl: VIDIOC_ENUM_FMT\n\tType: Video Capture") + (multiplanar ? " Multiplanar\n" : "\n");
  char b[160];
  for (size_t i = 0; i < formats.size(); ++i) {
    const FormatModes& f = formats[i];
    std::snprintf(b, sizeof b, "\n\t[%zu]: '%s' (%s%s)\n", i, fourcc_name(f.fourcc).c_str(), f.description.c_str(),
                  f.compressed ? ", compressed" : "");
    out += b;
    for (const SizeModes& s : f.sizes) {
      if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE)
        std::snprintf(b, sizeof b, "\t\tSize: Discrete %dx%d\n", s.min.width, s.min.height);
      else
        std::snprintf(b, sizeof b, "\t\tSize: %s %dx%d - %dx%d with step %d/%d\n",
                      s.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? "Continuous" : "Stepwise", s.min.width, s.min.height,
                      s.max.width, s.max.height, s.step.width, s.step.height);
      out += b;
      if (s.fps.empty()) continue;
      if (s.rate_type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        for (double r : s.fps) out += "\t\t\tInterval: Discrete " + rate_text(r) + "\n";
      } else {
        // The rates of a range are stored slowest first, so the last one gives the shortest
        // interval. A range of 5 to 60 fps prints as "0.017s - 0.200s (60.000-5.000 fps)".
        std::snprintf(b, sizeof b, "\t\t\tInterval: %s %.3fs - %.3fs (%.3f-%.3f fps)\n",
                      s.rate_type == V4L2_FRMIVAL_TYPE_CONTINUOUS ? "Continuous" : "Stepwise", 1.0 / s.fps.back(),
                      1.0 / s.fps.front(), s.fps.back(), s.fps.front());
        out += b;
      }
    }
  }
  return out;
}

// A default encoding is first resolved from the colorspace, then the matrix and range are derived
// from the result. Without the extended fields the encoding and quantization carry no meaning, so
// the default colour is returned. JPEG colorspace with both left at default, for instance, comes
// out as BT.601 full range.
YcbcrColour ycbcr_colour(uint32_t colorspace, uint32_t enc, uint32_t quantization, bool extended) {
  if (!extended) return {};
  if (enc == V4L2_YCBCR_ENC_DEFAULT) {
    switch (colorspace) {
      case V4L2_COLORSPACE_REC709:
      case V4L2_COLORSPACE_DCI_P3: enc = V4L2_YCBCR_ENC_709; break;
      case V4L2_COLORSPACE_BT2020: enc = V4L2_YCBCR_ENC_BT2020; break;
      case V4L2_COLORSPACE_SMPTE240M: enc = V4L2_YCBCR_ENC_SMPTE240M; break;
      default: enc = V4L2_YCBCR_ENC_601;
    }
  }
  YcbcrColour c;
  switch (enc) {
    case V4L2_YCBCR_ENC_601:
    case V4L2_YCBCR_ENC_SYCC: break;
    case V4L2_YCBCR_ENC_709: c.matrix = YcbcrMatrix::Bt709; break;
    case V4L2_YCBCR_ENC_XV601: return c;  // xvYCC: always limited, its extended gamut clipped
    case V4L2_YCBCR_ENC_XV709: return {YcbcrMatrix::Bt709, false};
    case V4L2_YCBCR_ENC_BT2020: c.matrix = YcbcrMatrix::Bt2020; break;
    // An encoding with no matrix here, such as SMPTE 240M, keeps the default colour, and its
    // quantization is not looked at.
    default: return c;
  }
  // Y'CbCr is limited range by default but in the JPEG colorspace.
  c.full_range = quantization == V4L2_QUANTIZATION_FULL_RANGE ||
                 (quantization == V4L2_QUANTIZATION_DEFAULT && colorspace == V4L2_COLORSPACE_JPEG);
  return c;
}

// The default colour gives an empty text, which mode() uses to leave the colour out of its line
// altogether.
std::string colour_text(YcbcrColour c) {
  if (c == YcbcrColour{}) return {};
  const char* m = c.matrix == YcbcrMatrix::Bt709 ? "BT.709" : c.matrix == YcbcrMatrix::Bt2020 ? "BT.2020" : "BT.601";
  return std::string(m) + (c.full_range ? " full range" : " limited range");
}

// Maps the device's range linearly onto 0 to 65535, clamping values outside it. In a range of -64
// to 64 the value 0 gives 64 * 65535 / 128 = 32767.5, rounded to 32768. An empty or inverted range
// gives 0 and avoids dividing by zero.
uint16_t level_of(int64_t value, int64_t min, int64_t max) {
  if (max <= min) return 0;
  value = std::clamp(value, min, max);
  return static_cast<uint16_t>(std::llround(double(value - min) * 65535.0 / double(max - min)));
}

// The inverse of level_of, rounded to the nearest step counted from the minimum. Rounding can
// overshoot when the range is no multiple of the step: for 0 to 10 in steps of 4, level 65535 is
// 2.5 steps, rounds to 3 and gives 12, which the clamp brings back to 10.
int64_t value_of(uint16_t level, int64_t min, int64_t max, int64_t step) {
  if (max <= min) return min;
  if (step < 1) step = 1;
  double steps = double(level) * double(max - min) / 65535.0 / double(step);
  return std::clamp<int64_t>(min + std::llround(steps) * step, min, max);
}

}  // namespace capvox::platform::capture::v4l2
