// The host programs' grabber, opened as each of them opens it (capture_grabber.h).
#include "capture_grabber.h"

#include "messages.h"

#include <cstdio>
#include <exception>

namespace capture_grabber {

using capvox::host::Object;
using capvox::host::Runtime;
using capvox::host::Value;

namespace {

int32_t LastError(Runtime& rt, const Object& g) { return std::get<int32_t>(rt.get(g, "LastError")); }

// Says what failed and what the devices said about it.
int Fail(Runtime& rt, const Object& g, const char* what, capture_devices::DeviceLogMark* log) {
  std::fprintf(stderr, "%s: %s failed: %s\n", app_messages::ProgramName(), what,
               app_messages::Explain(LastError(rt, g)).c_str());
  capture_devices::PrintDeviceMessages(log);
  return 1;
}

}  // namespace

bool Load(Runtime& rt) {
  if (rt.load()) return true;
  std::fprintf(stderr, "%s: cannot load the plug-in: %s\n", app_messages::ProgramName(), rt.error().c_str());
  return false;
}

void SizeOrMode(Runtime& rt, const Object& g, int* width, int* height) {
  if (*width > 0 && *height > 0) return;
  *width = std::get<int32_t>(rt.get(g, "MaximumVideoWidth"));
  *height = std::get<int32_t>(rt.get(g, "MaximumVideoHeight"));
  if (*width <= 0 || *height <= 0) *width = 640, *height = 480;
}

int Open(Runtime& rt, const Object& g, const Request& request, int* width, int* height) {
  capture_devices::DeviceLogMark log = capture_devices::MarkDeviceLog();
  std::vector<Value> none;
  rt.call(g, "InitGrabber", none);
  if (LastError(rt, g) != 0) return Fail(rt, g, "opening the sequence grabber", &log);
  rt.call(g, "InitVideo", none);
  if (LastError(rt, g) != 0) return Fail(rt, g, "opening the video device", &log);
  *width = request.width, *height = request.height;
  const auto size_and_settings = [&] {
    // The camera's mode is chosen for the channel's size (loaded settings may change
    // it after).
    SizeOrMode(rt, g, width, height);
    std::vector<Value> bounds{0, 0, *width, *height};
    rt.call(g, "SetVideoChannelSize", bounds);
    return capture_settings::Prepare(rt, g, request.settings) ? -1 : 1;
  };
  if (const int done = capture_devices::Prepare(rt, g, request.devices, size_and_settings); done >= 0) return done;
  std::vector<Value> size{*width, *height};
  if (!std::get<bool>(rt.call(g, "InitFrameBuffer", size))) return Fail(rt, g, "making the frame buffer", &log);
  return -1;
}

CloseAtExit::~CloseAtExit() {
  try {
    std::vector<Value> none;
    rt_.call(g_, "Close", none);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", app_messages::ProgramName(), e.what());
  }
}

}  // namespace capture_grabber
