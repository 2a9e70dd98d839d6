// The testing library's door into the product library (seam.h): built into the
// product library, over the state its routines consult.
#include "testing/seam.h"

#include "folders_internal.h"
#include "movie/recorder.h"
#include "storage.h"

namespace capvox::platform::seam {

using namespace capvox::platform::capture;

trace::State& trace_state() { return trace::state(); }

void set_synthetic_video(const std::vector<VideoDeviceSpec>& devices) {
  auto& list = synthetic_video_list();
  list.clear();
  for (auto& d : devices) list.push_back(make_synthetic_camera(d));
  devices_changed();
}
void set_synthetic_sound(const std::vector<SoundDeviceSpec>& devices) {
  auto& list = synthetic_sound_list();
  list.clear();
  for (auto& d : devices) list.push_back(make_synthetic_microphone(d));
  devices_changed();
}
std::vector<VideoDeviceSpec> synthetic_video() {
  std::vector<VideoDeviceSpec> out;
  for (auto& d : synthetic_video_list())
    if (const VideoDeviceSpec* spec = synthetic_spec(*d)) out.push_back(*spec);
  return out;
}
std::vector<SoundDeviceSpec> synthetic_sound() {
  std::vector<SoundDeviceSpec> out;
  for (auto& d : synthetic_sound_list())
    if (const SoundDeviceSpec* spec = synthetic_spec(*d)) out.push_back(*spec);
  return out;
}
void set_video_traits(int device, const SyntheticTraits& traits) {
  auto& list = video_sources();
  if (device >= 0 && device < int(list.size())) set_synthetic_traits(*list[device], traits);
}
void set_sound_traits(int device, const SyntheticTraits& traits) {
  auto& list = sound_sources();
  if (device >= 0 && device < int(list.size())) set_synthetic_traits(*list[device], traits);
}
void set_digitizer_values(int device, const ImageControls& values) {
  auto& list = video_sources();
  if (device >= 0 && device < int(list.size())) list[device]->set_controls(values);
}
void set_digitizer_defaults(int device, const ImageControls& defaults) {
  auto& list = video_sources();
  if (device >= 0 && device < int(list.size())) list[device]->set_defaults(defaults);
}
ImageControls digitizer_values(int device) {
  auto& list = video_sources();
  return device >= 0 && device < int(list.size()) ? list[device]->controls() : ImageControls{};
}
double microphone_level(int device) {
  auto& list = sound_sources();
  return device >= 0 && device < int(list.size()) ? list[device]->level() : 0.0;
}

void use_real_devices(bool on) { set_real_devices(on); }
bool make_default_video(const std::string& name) { return set_default_video(name); }
bool make_default_sound(const std::string& name) { return set_default_sound(name); }
bool select_video_input(int index) {
  auto& list = video_sources();
  return !list.empty() && list.front()->select_input(index) == noErr;
}

Counters counters() { return capture::counters(); }
void set_storage_space(int64_t bytes) { script_storage(bytes); }
void set_frameworks_folder(const std::string& path) { folders::set_frameworks(path); }
void set_recording_hook(std::function<void(const std::string& stage, int64_t value)> hook) {
  movie::set_recording_hook(std::move(hook));
}

}  // namespace capvox::platform::seam
