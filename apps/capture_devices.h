// The device options of the host programs: listing and choosing devices and inputs, and
// listing and setting image controls and channel parameters, all through the plug-in
// as host code does it.
#pragma once

#include "options.h"

#include <capvox/host.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace capture_devices {

struct Options {
  bool list_devices = false;
  bool list_controls = false;
  bool list_formats = false;
  std::string device, input, audio_device, audio_input;  // empty: keep the default
  std::string pixel_format;  // empty: the device chooses
  std::vector<std::pair<std::string, std::string>> sets;  // --set NAME=VALUE, in order
  int32_t fit = -1;  // --fit: a kCapvoxFit... value; -1: the channel's own (bars)
};

// Lines of the usage text for these options.
extern const char kUsage[];

// The options, for capture_options::Split.
extern const std::vector<capture_options::Option> kOptions;

// -1: not one of these options; 0: a bad value (the reason in *why); 1: taken.
int Parse(const std::string& arg, const std::string& value, Options* options, std::string* why);

// Runs on a grabber with its video channel, before the frame buffer and the preview,
// in this order: opens the sound channel when an option needs it, selects devices,
// inputs and the pixel format, runs `between` (a program's own steps: its size, loaded
// settings; -1 to go on, else the exit status), applies --fit and each --set, and prints the
// listings, which so show what the run would use. Returns -1 to go on capturing, or
// the exit status: 0 after a listing (1 when it could not be written), 2 when a name,
// number or value matched nothing or was refused (with a message that says what
// exists), or what `between` returned.
int Prepare(capvox::host::Runtime& rt, const capvox::host::Object& grabber, const Options& options,
            const std::function<int()>& between = nullptr);

// On stderr, the camera's mode once it captures: "vivid, input 0: YUYV 1280x720 at 30 fps".
void PrintMode(capvox::host::Runtime& rt, const capvox::host::Object& grabber);

// Where the platform's device log and its list of lost devices stood at a moment, so
// that what came after can be told: why a camera was refused, which one went away.
struct DeviceLogMark {
  size_t messages = 0, lost = 0;
};
DeviceLogMark MarkDeviceLog();
// Each device message since the mark, on stderr after the program's name, a message
// repeated at once shown once; the mark moves past them.
void PrintDeviceMessages(DeviceLogMark* since);
// The first device lost since the mark (unplugged, its driver gone); empty for none.
std::string LostDevice(const DeviceLogMark& since);

// Text of a host string as UTF-8 (Mac Roman names converted); nullopt for nil.
std::optional<std::string> Text(capvox::host::Runtime& rt, const capvox::host::Value& v);

// A channel's devices ("Video" or "Audio") and the selected one's inputs, with the
// selected positions (-1: none).
struct Listing {
  std::vector<std::string> devices;
  int device = -1;
  std::vector<std::string> inputs;
  int input = -1;
};
Listing List(capvox::host::Runtime& rt, const capvox::host::Object& grabber, const char* kind);

}  // namespace capture_devices
