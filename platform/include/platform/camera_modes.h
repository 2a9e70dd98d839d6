// What a camera of several modes offers, and the mode it captures in, for host
// programs that show them (a camera's driver lists formats, sizes and rates).
#pragma once

#include <string>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

namespace capvox::platform {

// The modes of the video device named `name` (UTF-8, as device lists name it), one
// format after another with its sizes and rates; empty when it has one fixed mode or
// there is no such device.
std::string video_device_modes(const std::string& name);
// The mode it captures in now, e.g. "YUYV 1280x720 at 30 fps", with the Y'CbCr
// matrix and range after it where they are not BT.601 limited ("..., BT.709 full
// range"); empty when fixed.
std::string video_device_mode(const std::string& name);
// Has it capture in the pixel format `fourcc` from its next run on, at the size and
// rate that run asks for: the code as the listing shows it ("NV12", "Y16", "Y16-BE"
// for a big-endian form); "" lets it choose again. False, and nothing changed, when
// there is no such device or it offers no such format that can be converted.
bool set_video_device_pixel_format(const std::string& name, const std::string& fourcc);

}  // namespace capvox::platform

#pragma GCC visibility pop
