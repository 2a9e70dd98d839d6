// capvox-capture's settings: saving and loading the grabber's settings string, the
// settings dialog in the terminal, and the sound level meter on the status line.
#pragma once

#include "options.h"

#include <capvox/host.h>

#include <string>

namespace capture_settings {

extern const char kUsage[];

struct Options {
  std::string save;     // --save-settings
  std::string load;     // --load-settings
  bool dialog = false;  // --settings
  bool sound = false;   // --sound: preview with the microphone too
};

extern const std::vector<capture_options::Option> kOptions;

// -1: not one of these options; 0: a bad value (the reason in *why); 1: taken.
int Parse(const std::string& arg, const std::string& value, Options* o, std::string* why);

// Before the preview: adds the microphone for --sound and applies --load-settings.
// False with the reason printed.
bool Prepare(capvox::host::Runtime& rt, const capvox::host::Object& grabber, const Options& o);

// With the preview running: shows the video settings dialog for --settings (frames
// go on arriving while it is open). False when the grabber refused what was chosen.
bool Dialog(capvox::host::Runtime& rt, const capvox::host::Object& grabber, const Options& o);

// After the run, before the grabber closes: writes --save-settings (replacing a file
// there only with `replace`). False with the reason printed.
bool Save(capvox::host::Runtime& rt, const capvox::host::Object& grabber, const Options& o,
          bool replace = true);

// Once capture runs: switches the level meter on when there is a sound channel.
void Started(capvox::host::Runtime& rt, const capvox::host::Object& grabber);

// The meter for the status line ("" without sound), and whether the status line
// should stay quiet (a dialog is open).
std::string Meter(capvox::host::Runtime& rt, const capvox::host::Object& grabber);
bool Quiet(capvox::host::Runtime& rt, const capvox::host::Object& grabber);

}  // namespace capture_settings
