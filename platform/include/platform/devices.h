// The capture devices a host program may steer beyond what the plug-in asks for: what
// is listed, clips played as cameras, and the log of what real devices said. Device
// names are UTF-8 here; the platform hands them to the plug-in as Mac Roman.
//
// The machine's V4L2 cameras and ALSA capture devices are listed first, then the
// built-in synthetic camera and microphone, so a machine without devices still
// previews. A video device named "file:PATH" is the clip at PATH: selecting a device
// by that name (SGSetChannelDevice) plays the clip as a camera.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

namespace capvox::platform {

// Image controls of a video digitizer. Levels are 0..65535; gamma values are 16.16
// (65536 = 1.0) and must lie in (0, 10.0].
struct ImageControls {
  uint16_t brightness = 32768;  // adds (v - 32768) / 256 to each colour
  uint16_t contrast = 32768;    // scales around mid-grey by v / 32768
  uint16_t hue = 32768;         // rotates hue by (v - 32768) / 65536 of a turn
  uint16_t saturation = 32768;  // scales chroma by v / 32768
  uint16_t sharpness = 32768;   // along rows: below 32768 softens edges, above sharpens
  uint16_t white_level = 65535; // output level of full white (v / 257)
  uint16_t black_level = 0;     // output level of black (v / 257)
  int32_t gamma[3] = {65536, 65536, 65536};  // red, green, blue: out = in ^ (1 / gamma)

  bool operator==(const ImageControls& o) const {
    return brightness == o.brightness && contrast == o.contrast && hue == o.hue && saturation == o.saturation &&
           sharpness == o.sharpness && white_level == o.white_level && black_level == o.black_level &&
           gamma[0] == o.gamma[0] && gamma[1] == o.gamma[1] && gamma[2] == o.gamma[2];
  }
  bool operator!=(const ImageControls& o) const { return !(*this == o); }
};

// The devices as listed now, in list order (the first is the one a new channel takes).
struct DeviceInfo {
  std::string name;
  int32_t flags;  // bit 0: unavailable
  std::vector<std::string> inputs;
  int selected_input;
  int width, height;  // video: the format frames come in
  double fps;
  std::string details;  // device node, formats, or why it is unavailable
};
std::vector<DeviceInfo> video_device_info();
std::vector<DeviceInfo> sound_device_info();
// Looks for real devices again: one plugged in since is listed, one pulled out is not.
// Device lists do this themselves whenever the plug-in asks for them.
void refresh_real_devices();

// A camera that plays a clip (.mov or .avi with MJPEG video, or a raw MJPEG stream),
// named after the file; clips of the same name in different folders get names of
// their own ("clip.avi", "clip.avi (2)"). Returns its index in the video devices, or
// -1 with the reason in `error`. A clip that loops goes on as a camera does: a run
// (preview, then a recording) begins where the one before stopped.
struct MovieCamera {
  bool paced = true;   // at the file's frame rate; false: a frame each idle, for benchmarks
  bool loop = true;    // from the start again after the last frame (a whole file only)
  double fps = 0;      // 0: the file's own rate (30 for a raw stream)
  bool first = false;  // ahead of every other device rather than after the synthetic ones
};
int add_movie_camera(const std::string& path, const MovieCamera& how, std::string* error);
// The prefix of a device name that names a clip by its path.
constexpr char kClipDevicePrefix[] = "file:";

// Messages about devices (why one is unavailable, what it refused, why a clip cannot
// be played), oldest first; printed to stderr as they come when asked.
std::vector<std::string> device_messages();
void print_device_messages(bool on);
// Devices that went away while in use (unplugged, their driver unloaded), by name,
// oldest first: a run that ended with noDeviceForChannel lost one of them.
std::vector<std::string> lost_devices();

}  // namespace capvox::platform

#pragma GCC visibility pop
