// The control map of v4l2_controls.h.
#include "capture/devices/v4l2_controls.h"

#include "capture/devices/v4l2.h"
#include "capture/devices/v4l2_ioctl.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>

namespace capvox::platform::capture::v4l2 {
namespace {

// The image controls and the V4L2 controls that carry them.
struct LevelControl {
  uint16_t ImageControls::*field;
  uint32_t cid;
};
const LevelControl kLevels[] = {
    {&ImageControls::brightness, V4L2_CID_BRIGHTNESS}, {&ImageControls::contrast, V4L2_CID_CONTRAST},
    {&ImageControls::saturation, V4L2_CID_SATURATION}, {&ImageControls::hue, V4L2_CID_HUE},
    {&ImageControls::sharpness, V4L2_CID_SHARPNESS},   {&ImageControls::white_level, V4L2_CID_WHITENESS},
    {&ImageControls::black_level, V4L2_CID_BLACK_LEVEL},
};

bool get(int fd, uint32_t cid, int64_t* v) {
  v4l2_control c{cid, 0};
  if (fd < 0 || xioctl(fd, VIDIOC_G_CTRL, &c) < 0) return false;
  *v = c.value;
  return true;
}

OSErr set(int fd, uint32_t cid, int64_t v, int* failed) {
  v4l2_control c{cid, int32_t(v)};
  if (xioctl(fd, VIDIOC_S_CTRL, &c) == 0) return noErr;
  const int e = errno;
  *failed = e;
  return e == EACCES ? OSErr(digiUnimpErr) : error_of(e);
}

}  // namespace

void Controls::query(int fd) {
  static_assert(std::size(kLevels) == kLevelCount);
  auto one = [fd](uint32_t cid, Control& k) {
    v4l2_queryctrl q{};
    q.id = cid;
    if (xioctl(fd, VIDIOC_QUERYCTRL, &q) < 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED) ||
        (q.type != V4L2_CTRL_TYPE_INTEGER) || q.maximum <= q.minimum)
      return;
    k = Control{true, q.minimum, q.maximum, std::max(1, q.step), q.default_value, -1};
  };
  for (size_t i = 0; i < kLevelCount; ++i) one(kLevels[i].cid, levels_[i]);
  one(V4L2_CID_GAMMA, gamma_);
}

ImageControls Controls::read(int fd) const {
  ImageControls c;
  for (size_t i = 0; i < kLevelCount; ++i) {
    const Control& k = levels_[i];
    if (!k.present) continue;
    int64_t v;
    if (!get(fd, kLevels[i].cid, &v)) continue;
    c.*kLevels[i].field = k.last_level >= 0 && v == value_of(uint16_t(k.last_level), k.min, k.max, k.step)
                              ? uint16_t(k.last_level)
                              : level_of(v, k.min, k.max);
  }
  int64_t g;
  if (has_gamma() && get(fd, V4L2_CID_GAMMA, &g))
    for (int ch = 0; ch < 3; ++ch) {
      int32_t mine = gamma_set_[ch];
      c.gamma[ch] = mine > 0 && gamma_value(mine) == g ? mine : int32_t(std::llround(65536.0 * g / gamma_.def));
    }
  return c;
}

ImageControls Controls::defaults() const {
  ImageControls d;
  for (size_t i = 0; i < kLevelCount; ++i)
    if (levels_[i].present) d.*kLevels[i].field = level_of(levels_[i].def, levels_[i].min, levels_[i].max);
  return d;
}

OSErr Controls::write(int fd, const ImageControls& want, const ImageControls& now, int* failed) {
  *failed = 0;
  // Everything asked for must exist before anything is set.
  for (size_t i = 0; i < kLevelCount; ++i)
    if (want.*kLevels[i].field != now.*kLevels[i].field && !levels_[i].present) return digiUnimpErr;
  bool gammaChanged = false;
  for (int ch = 0; ch < 3; ++ch) {
    if (want.gamma[ch] == now.gamma[ch]) continue;
    if (want.gamma[ch] <= 0 || want.gamma[ch] > 10 * 65536) return paramErr;
    gammaChanged = true;
  }
  if (gammaChanged && !has_gamma()) return digiUnimpErr;
  for (size_t i = 0; i < kLevelCount; ++i) {
    uint16_t level = want.*kLevels[i].field;
    if (level == now.*kLevels[i].field) continue;
    Control& k = levels_[i];
    if (OSErr e = set(fd, kLevels[i].cid, value_of(level, k.min, k.max, k.step), failed)) return e;
    k.last_level = level;
  }
  if (gammaChanged) {
    for (int ch = 0; ch < 3; ++ch)
      if (want.gamma[ch] != now.gamma[ch]) {
        if (OSErr e = set(fd, V4L2_CID_GAMMA, gamma_value(want.gamma[ch]), failed)) return e;
        for (int o = 0; o < 3; ++o) gamma_set_[o] = want.gamma[ch];
      }
  }
  return noErr;
}

OSErr Controls::status(uint16_t ImageControls::*field) const {
  for (size_t i = 0; i < kLevelCount; ++i)
    if (kLevels[i].field == field) return levels_[i].present ? OSErr(noErr) : OSErr(digiUnimpErr);
  return noErr;
}

OSErr Controls::gamma_status() const { return has_gamma() ? OSErr(noErr) : OSErr(digiUnimpErr); }

int64_t Controls::gamma_value(int32_t fixed) const {
  return std::clamp<int64_t>(std::llround(double(fixed) * gamma_.def / 65536.0), gamma_.min, gamma_.max);
}

}  // namespace capvox::platform::capture::v4l2
