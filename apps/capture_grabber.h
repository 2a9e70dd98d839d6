// How the host programs open their grabber: the plug-in loaded through the runtime,
// the grabber's video channel on the devices and inputs asked for, sized at the size
// asked or the camera's own mode, the settings of --load-settings and each --set
// applied, and the frame buffer made, in the one order the programs document.
#pragma once

#include "capture_devices.h"
#include "capture_settings.h"

#include <capvox/host.h>

namespace capture_grabber {

// Loads the plug-in into `rt`. False, with "PROGRAM: cannot load the plug-in: why"
// on stderr, when it cannot be.
bool Load(capvox::host::Runtime& rt);

// What a program asks of the grabber it opens.
struct Request {
  const capture_devices::Options& devices;
  // --sound and --load-settings (the program's other settings options are its own).
  const capture_settings::Options& settings;
  // The channel and the frame buffer; 0 x 0: the camera's mode (SizeOrMode).
  int width = 0, height = 0;
};

// The size a program captures at: `width` x `height` when asked for (both above 0),
// else the camera's mode, so that its frames are taken as they come, else 640x480
// for a camera that names none.
void SizeOrMode(capvox::host::Runtime& rt, const capvox::host::Object& grabber, int* width, int* height);

// Opens `grabber`'s sequence grabber and video channel, then in this order: the
// devices, inputs and pixel format, the channel's size, the loaded settings, each
// --set, the listings; then the frame buffer, at the size in *width x *height.
// Returns -1 to go on, or the exit status: 0 after a listing, 2 for a name or value
// that matched nothing, 1 when a step failed (said on stderr with what the devices
// said about it).
int Open(capvox::host::Runtime& rt, const capvox::host::Object& grabber, const Request& request, int* width,
         int* height);

// Closes the grabber however the program leaves. Declared after the state that the
// grabber's events reach, so that its last events find that state still there.
class CloseAtExit {
 public:
  CloseAtExit(capvox::host::Runtime& rt, const capvox::host::Object& grabber) : rt_(rt), g_(grabber) {}
  CloseAtExit(const CloseAtExit&) = delete;
  CloseAtExit& operator=(const CloseAtExit&) = delete;
  ~CloseAtExit();

 private:
  capvox::host::Runtime& rt_;
  const capvox::host::Object& g_;
};

}  // namespace capture_grabber
