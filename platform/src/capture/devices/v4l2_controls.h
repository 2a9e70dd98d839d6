// The control map: the digitizer's image controls on a camera's V4L2 controls. Each
// level of ImageControls is carried by one integer V4L2 control, scaled by v4l2.h's
// level_of and value_of; the three gammas by the device's one V4L2_CID_GAMMA, whose
// default is taken as 1.0. A level set reads back as set while the device holds the
// value it gave, so that a level between the control's steps survives the way back.
#pragma once

#include "../../private.h"

#include "capture/devices/device.h"

#include <cstddef>
#include <cstdint>

namespace capvox::platform::capture::v4l2 {

class Controls {
 public:
  // Which of them the device at `fd` has, and their ranges (VIDIOC_QUERYCTRL): enabled
  // integer controls of a range wider than one value.
  void query(int fd);
  // The levels the device holds now; one it lacks or does not answer for keeps
  // ImageControls' default.
  ImageControls read(int fd) const;
  // The device's own defaults, as levels.
  ImageControls defaults() const;
  // Sets on the device what `want` changes of `now` (what read() gave). Nothing is set
  // unless the device has every control changed (else digiUnimpErr) and each gamma
  // changed lies in (0, 10] (else paramErr). One gamma on the device: the channel
  // changed last gives it. A control the device refuses (EACCES) is digiUnimpErr; any
  // other failure error_of its errno, which `*failed` gets (0 while none failed).
  OSErr write(int fd, const ImageControls& want, const ImageControls& now, int* failed);
  // noErr for a level the device carries, and for a field that is no level here;
  // digiUnimpErr for one it lacks.
  OSErr status(uint16_t ImageControls::*field) const;
  OSErr gamma_status() const;

 private:
  struct Control {
    bool present = false;
    int64_t min = 0, max = 0, step = 1, def = 0;
    int last_level = -1;  // the level last set, while the device still holds its value
  };
  static constexpr size_t kLevelCount = 7;

  bool has_gamma() const { return gamma_.present && gamma_.def > 0; }
  // A digitizer gamma (16.16, 1.0 the device's default) as the device's value.
  int64_t gamma_value(int32_t fixed) const;

  Control levels_[kLevelCount], gamma_;
  int32_t gamma_set_[3] = {0, 0, 0};
};

}  // namespace capvox::platform::capture::v4l2
