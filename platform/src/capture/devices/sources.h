// The device lists the grabber takes its devices from, and the devices made here
// rather than found: synthetic ones and movie cameras.
#pragma once

#include "../../private.h"

#include "capture/devices/device.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace capvox::platform::capture {

// The device lists (defaults after reset).
const std::vector<std::shared_ptr<VideoSource>>& video_sources();
const std::vector<std::shared_ptr<SoundSource>>& sound_sources();
void reset_devices();
// The lists with the real devices and movie cameras around the synthetic ones.
const std::vector<std::shared_ptr<VideoSource>>& all_video_sources(
    const std::vector<std::shared_ptr<VideoSource>>& synthetic);
const std::vector<std::shared_ptr<SoundSource>>& all_sound_sources(
    const std::vector<std::shared_ptr<SoundSource>>& synthetic);
void reset_other_sources();
// Scans for real devices again (while they are on): one plugged in since is listed.
void refresh_devices();
// A device list changed: each listener is called, so that what is made from the lists
// (the component registry's digitizers) follows them.
void devices_changed();
void on_devices_changed(void (*listener)());

// What a scripted synthetic device shows beyond its spec (testing.h's DeviceTraits).
struct SyntheticTraits {
  bool available = true;
  std::vector<uint8_t> icon;
  bool no_inputs = false;
  bool exclusive = false;  // streams for one grabber at a time
  bool unplugged = false;  // its frames fail with noDeviceForChannel
};

CAPVOX_WHITEBOX std::shared_ptr<VideoSource> make_synthetic_camera(const VideoDeviceSpec& spec);
CAPVOX_WHITEBOX std::shared_ptr<SoundSource> make_synthetic_microphone(const SoundDeviceSpec& spec);
// The synthetic devices of the lists, which tests replace.
std::vector<std::shared_ptr<VideoSource>>& synthetic_video_list();
std::vector<std::shared_ptr<SoundSource>>& synthetic_sound_list();
// A synthetic device's spec (null for another kind of device), and its traits.
const VideoDeviceSpec* synthetic_spec(const VideoSource& d);
const SoundDeviceSpec* synthetic_spec(const SoundSource& d);
void set_synthetic_traits(VideoSource& d, const SyntheticTraits& traits);
void set_synthetic_traits(SoundSource& d, const SyntheticTraits& traits);
// Real devices listed or not; the device a new channel takes (false: no such name).
void set_real_devices(bool on);
bool set_default_video(const std::string& name);
bool set_default_sound(const std::string& name);

// A camera that plays a movie (.mov, .avi with MJPEG video) or a raw MJPEG stream.
// Null with the reason in `error` when the file cannot be used.
struct MovieCameraOptions {
  bool paced = true;  // false: one frame per idle, as fast as the grabber asks
  bool loop = true;
  double fps = 0;     // 0: the file's own rate (30 for a raw stream, which has none)
  // Names already listed: the camera takes the file's name with " (2)", " (3)", ...
  // where another device has it, so that every clip is selected by a name of its own.
  std::function<bool(const std::string&)> taken;
};
// The camera of a "file:PATH" device name: the clip camera already made for the file,
// else a new one listed after the synthetic devices. Null, with the reason in the
// device log, when the file cannot be played.
std::shared_ptr<VideoSource> clip_camera(const std::string& path);

std::shared_ptr<VideoSource> make_movie_camera(const std::string& path, const MovieCameraOptions& options,
                                               std::string* error);

}  // namespace capvox::platform::capture
