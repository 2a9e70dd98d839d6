// The door the testing library (testing/trace.cpp, testing/devices.cpp) comes in by: all
// that the product library exports beyond its public headers for it, defined in
// seam.cpp, which is built into the product library. In the internal types; the testing
// library turns testing.h's into them.
#pragma once

#include "../private.h"

#include "capture/devices/backend.h"
#include "capture/devices/counters.h"
#include "capture/devices/sources.h"
#include "capture/devices/synthetic.h"
#include "trace_state.h"

#include <platform/devices.h>
#include <platform/synthetic.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace capvox::platform::seam {

trace::State& trace_state();

// The synthetic devices, and the traits, digitizers and levels of the listed devices
// by index (an index out of the lists does nothing, or answers the default).
void set_synthetic_video(const std::vector<VideoDeviceSpec>& devices);
void set_synthetic_sound(const std::vector<SoundDeviceSpec>& devices);
std::vector<VideoDeviceSpec> synthetic_video();
std::vector<SoundDeviceSpec> synthetic_sound();
void set_video_traits(int device, const capture::SyntheticTraits& traits);
void set_sound_traits(int device, const capture::SyntheticTraits& traits);
void set_digitizer_values(int device, const ImageControls& values);
void set_digitizer_defaults(int device, const ImageControls& defaults);
ImageControls digitizer_values(int device);
double microphone_level(int device);

void use_real_devices(bool on);
bool make_default_video(const std::string& name);
bool make_default_sound(const std::string& name);
bool select_video_input(int index);

capture::Counters counters();
void set_storage_space(int64_t bytes);
void set_frameworks_folder(const std::string& path);
void set_recording_hook(std::function<void(const std::string& stage, int64_t value)> hook);

}  // namespace capvox::platform::seam

#pragma GCC visibility pop
