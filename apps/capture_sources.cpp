// capvox-capture's sources: V4L2 cameras and ALSA inputs are listed ahead of the
// synthetic devices, so the first camera found is the default; a clip named by
// --device file:PATH plays as the first camera.
#include "capture_sources.h"

#include "capture_devices.h"
#include "messages.h"

#include <platform/devices.h>

#include <cstdio>

namespace capture_sources {

namespace pt = capvox::platform;

int Prepare(std::string& device) {
  if (device.rfind("file:", 0) != 0) return -1;
  std::string error;
  pt::MovieCamera how;
  how.first = true;
  capture_devices::DeviceLogMark mark = capture_devices::MarkDeviceLog();
  const int index = pt::add_movie_camera(device.substr(5), how, &error);
  capture_devices::PrintDeviceMessages(&mark);  // a clip whose end is cut short says so
  if (index < 0) {
    std::fprintf(stderr, "%s: cannot play %s\n", app_messages::ProgramName(), error.c_str());
    return 1;
  }
  device = pt::video_device_info()[size_t(index)].name;
  return -1;
}

}  // namespace capture_sources
