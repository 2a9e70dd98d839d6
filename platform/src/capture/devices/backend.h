// What a device back-end may use of the platform: the device interface, the clock and
// live counts, the device log, and registration. Back-ends include this, the format
// code they need (capture/format/) and nothing of the grabber's own state.
#pragma once

#include "../../private.h"

#include "capture/devices/device.h"
#include "trace.h"

#include <memory>
#include <string>
#include <vector>

namespace capvox::platform::capture {

// A back-end of real devices registers itself with a scan that lists its devices now,
// reusing the objects in `known` for devices still present. They are listed before
// the synthetic ones unless the test platform was asked for.
using VideoScan = std::vector<std::shared_ptr<VideoSource>> (*)(const std::vector<std::shared_ptr<VideoSource>>& known);
using SoundScan = std::vector<std::shared_ptr<SoundSource>> (*)(const std::vector<std::shared_ptr<SoundSource>>& known);
CAPVOX_WHITEBOX bool register_video_backend(const char* name, VideoScan scan);
CAPVOX_WHITEBOX bool register_sound_backend(const char* name, SoundScan scan);

// A message about a device for the person running the program (why it is unavailable).
void device_log(const std::string& message);
// A device in use went away (unplugged, its driver gone): logged, and listed by name
// for lost_devices().
void device_lost(const std::string& name, const std::string& message);

}  // namespace capvox::platform::capture
