// A camera that plays a movie (.mov, .avi with MJPEG video) or a raw MJPEG stream
// (movie_file.cpp). The device lists make one for each clip added to them.
#pragma once

#include "../../private.h"

#include "capture/devices/device.h"

#include <functional>
#include <memory>
#include <string>

namespace capvox::platform::capture {

struct MovieCameraOptions {
  bool paced = true;  // false: one frame per idle, as fast as the grabber asks
  bool loop = true;
  double fps = 0;     // 0: the file's own rate (30 for a raw stream, which has none)
  // Names already listed: the camera takes the file's name with " (2)", " (3)", ...
  // where another device has it, so that every clip is selected by a name of its own.
  std::function<bool(const std::string&)> taken;
};
// Null with the reason in `error` when the file cannot be used.
std::shared_ptr<VideoSource> make_movie_camera(const std::string& path, const MovieCameraOptions& options,
                                               std::string* error);

}  // namespace capvox::platform::capture
