// What a camera of several modes offers, and the mode it captures in, for host
// programs that show them (a camera's driver lists formats, sizes and rates).
#pragma once

#include <string>

namespace capvox::platform {

// The modes of the video device named `name` (UTF-8, as device lists name it), one
// format after another with its sizes and rates; empty when it has one fixed mode or
// there is no such device.
std::string video_device_modes(const std::string& name);
// The mode it captures in now, e.g. "YUYV 1280x720 at 30 fps"; empty when fixed.
std::string video_device_mode(const std::string& name);

}  // namespace capvox::platform
