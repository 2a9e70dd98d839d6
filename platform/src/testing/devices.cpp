// The testing API's devices: the synthetic devices scripted, their digitizers and
// levels, real devices on or off, the default devices; storage space, the frameworks
// folder, the recording hook, the pipeline's counters. All through the seam.
#include "testing/seam.h"

#include <platform/testing.h>

namespace capvox::platform::testing {

namespace {
capture::SyntheticTraits internal(const DeviceTraits& t) {
  return {t.available, t.icon, t.no_inputs, t.exclusive, t.unplugged};
}
}  // namespace

void set_video_devices(const std::vector<VideoDeviceSpec>& devices) { seam::set_synthetic_video(devices); }
void set_sound_devices(const std::vector<SoundDeviceSpec>& devices) { seam::set_synthetic_sound(devices); }
std::vector<VideoDeviceSpec> video_devices() { return seam::synthetic_video(); }
std::vector<SoundDeviceSpec> sound_devices() { return seam::synthetic_sound(); }
void set_video_device_traits(int device, const DeviceTraits& traits) { seam::set_video_traits(device, internal(traits)); }
void set_sound_device_traits(int device, const DeviceTraits& traits) { seam::set_sound_traits(device, internal(traits)); }
void set_digitizer_values(int device, const ImageControls& values) { seam::set_digitizer_values(device, values); }
void set_digitizer_defaults(int device, const ImageControls& defaults) { seam::set_digitizer_defaults(device, defaults); }
ImageControls digitizer_values(int device) { return seam::digitizer_values(device); }
double microphone_level(int device) { return seam::microphone_level(device); }

void use_real_devices(bool on) { seam::use_real_devices(on); }
bool make_default_video_device(const std::string& name) { return seam::make_default_video(name); }
bool make_default_sound_device(const std::string& name) { return seam::make_default_sound(name); }
bool select_video_input(int index) { return seam::select_video_input(index); }

CaptureCounters capture_counters() {
  const capture::Counters c = seam::counters();
  return {c.frames_delivered, c.sound_blocks_delivered, c.frames_drawn,         c.data_proc_errors,
          c.frames_dropped,   c.frames_passed_through,  c.sound_overruns};
}
void set_storage_space(int64_t bytes) { seam::set_storage_space(bytes); }
void set_frameworks_folder(const std::string& path) { seam::set_frameworks_folder(path); }
void set_recording_hook(std::function<void(const std::string& stage, int64_t value)> hook) {
  seam::set_recording_hook(std::move(hook));
}

}  // namespace capvox::platform::testing
