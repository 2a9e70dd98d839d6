// The V4L2 back-end: every /dev/video* node that captures and streams is a camera
// (v4l2_device.h). MJPEG is asked for first and passed on as it came, YUYV and UYVY
// next, then what libyuv converts (v4l2.h); the image controls map onto the device's
// V4L2 controls, scaled to 16-bit levels (v4l2_controls.h). This file finds the
// cameras and registers the back-end.
#include "capture/devices/backend.h"
#include "capture/devices/v4l2_device.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace capvox::platform::capture {
namespace {

// Every /dev/videoN in number order. A node that is no capture device (a metadata or
// output node) or whose device is gone is left out; one that cannot be opened (busy,
// no permission) is listed as unavailable. A camera already known keeps its object
// and its name while its node still answers.
std::vector<std::shared_ptr<VideoSource>> scan(const std::vector<std::shared_ptr<VideoSource>>& known) {
  std::vector<std::pair<int, std::string>> nodes;
  if (DIR* d = opendir("/dev")) {
    while (dirent* e = readdir(d)) {
      int n;
      char tail;
      if (std::sscanf(e->d_name, "video%d%c", &n, &tail) == 1) nodes.emplace_back(n, std::string("/dev/") + e->d_name);
    }
    closedir(d);
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::shared_ptr<VideoSource>> out;
  std::set<std::string> taken;  // names of the cameras kept: they keep them
  std::vector<v4l2::Camera*> found;
  for (auto& [n, path] : nodes) {
    std::shared_ptr<VideoSource> keep;
    for (auto& k : known)
      if (auto* cam = dynamic_cast<v4l2::Camera*>(k.get()); cam && cam->path() == path && cam->open_ok() && cam->present())
        keep = k;
    if (keep) {
      taken.insert(keep->name());
      out.push_back(keep);
      continue;
    }
    auto cam = std::make_shared<v4l2::Camera>(path);
    if ((cam->open_ok() && !cam->capture()) || !cam->present()) continue;
    found.push_back(cam.get());
    out.push_back(cam);
  }
  for (v4l2::Camera* cam : found) {
    if (!cam->open_ok()) continue;
    std::string name = cam->driver_name();
    for (int k = 2; taken.count(name); ++k) name = cam->driver_name() + " (" + std::to_string(k) + ")";
    cam->rename(name);
    taken.insert(name);
  }
  return out;
}

[[maybe_unused]] const bool registered = register_video_backend("v4l2", scan);

}  // namespace
}  // namespace capvox::platform::capture
