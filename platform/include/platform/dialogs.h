// The settings dialogs a host program shows. SGSettingsDialog hands the dialog to the
// handler the program installed (a window, a terminal prompt), which plays the user:
// it sees the channel's values, may change them, may idle the grabber as a real dialog
// previews, and answers OK (true) or cancel. OK applies the values as
// SGSetChannelSettings would. Without a handler the dialog is cancelled at once.
#pragma once

#include <platform/devices.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

namespace capvox::platform {

struct SettingsDialog {
  uint32_t grabber = 0;
  uint32_t channel = 0;
  uint32_t channel_type = 0;             // "vide" or "soun"
  std::vector<std::string> devices;      // the channel's kind of devices, in list order
  std::vector<uint32_t> compressors;     // video
  std::vector<uint32_t> sound_rates;     // sound, 16.16: those the channel takes
  // The values, as the dialog opened with them; the user changes them here.
  std::string device;
  int input = 0;                         // of `device`; -1: it has none
  int32_t usage = 0;
  uint32_t compressor = 0;               // video
  int32_t frame_rate = 0;                // video, 16.16 frames per second
  ImageControls controls;                // video
  uint32_t sound_rate = 0;               // sound, 16.16
  int16_t sample_size = 0, num_channels = 0;
  uint32_t compression = 0;
  int16_t volume = 0;                    // 8.8
  // The inputs of a device by name (empty for an unknown one).
  std::vector<std::string> inputs_of(const std::string& device) const;
  // One SGIdle of the grabber: frames go on arriving while the dialog is open.
  int32_t idle();
};
using SettingsDialogHandler = std::function<bool(SettingsDialog&)>;
// Installs the handler; an empty function removes it.
void set_settings_dialog_handler(SettingsDialogHandler handler);

}  // namespace capvox::platform

#pragma GCC visibility pop
