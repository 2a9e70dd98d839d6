// The settings dialog: the platform shows none of its own; a handler installed by the
// program plays it, with the choices the channel offers, and what it chose is read and
// applied as settings are.
#include "capture/channel_settings.h"

#include "trace.h"

#include <algorithm>
#include <iterator>
#include <span>

namespace capvox::platform::capture::settings {
namespace {

const OSType kCompressors[] = {FourCC("jpeg"), FourCC("avc1"), FourCC("raw "), FourCC("2vuy")};
// The settings the dialog shows besides the device, by kind of channel.
const OSType kShownVideo[] = {kInput, kUsage, kCompressor, kFrameRate, kControls};
const OSType kShownSound[] = {kInput, kUsage, kSoundRate, kSampleSize, kChannels, kCompression, kVolume};

// Made on first use and never destroyed, so it can be used during static initialisation and at
// exit.
SettingsDialogHandler& dialog_handler() {
  static auto* h = new SettingsDialogHandler;
  return *h;
}

// Registers the hook at static initialisation; a reset then leaves no handler, and
// SGSettingsDialog answers as if the user had cancelled.
[[maybe_unused]] const bool registered = [] {
  on_reset([] { dialog_handler() = nullptr; });
  return true;
}();

}  // namespace
}  // namespace capvox::platform::capture::settings

using namespace capvox::platform;
using namespace capvox::platform::capture;
using namespace capvox::platform::capture::settings;

extern "C" {

ComponentResult SGSettingsDialog(SeqGrabComponent s, SGChannel c, int16_t numPanels, Component* panelList,
                                 int32_t flags, SGModalFilterUPP proc, intptr_t procRefNum) {
  PLATFORM_ENTER(ComponentResult, "SGSettingsDialog", v(s), v(c), v(numPanels), v(panelList), v(flags), v(proc),
                 v(procRefNum));
  FIND_GRABBER();
  FIND_CHANNEL_OF();
  if (numPanels < 0 || (numPanels > 0 && !panelList)) return paramErr;
  SettingsDialogHandler handler = dialog_handler();  // a copy: the dialog may install another
  if (!handler) return userCanceledErr;

  Values open = values_of(*ch);
  SettingsDialog d;
  d.grabber = s;
  d.channel = c;
  d.channel_type = ch->type;
  if (ch->is_video()) {
    for (auto& dev : video_sources()) d.devices.push_back(dev->name());
    d.compressors.assign(std::begin(kCompressors), std::end(kCompressors));
  } else {
    for (auto& dev : sound_sources()) d.devices.push_back(dev->name());
    for (uint32_t hz : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u})
      if (valid_sound_rate(*ch, hz << 16, ch->extra_rates)) d.sound_rates.push_back(hz << 16);
    for (uint32_t r : ch->extra_rates)
      if (valid_sound_rate(*ch, r, ch->extra_rates) &&
          std::find(d.sound_rates.begin(), d.sound_rates.end(), r) == d.sound_rates.end())
        d.sound_rates.push_back(r);
  }
  d.device = open.device().name();
  d.input = open.input;
  d.usage = open.usage;
  d.compressor = open.compressor;
  d.frame_rate = open.frame_rate;
  d.controls = open.controls;
  if (!ch->is_video()) d.sound_rate = uint32_t(sound_hz(*ch)) << 16;
  d.sample_size = open.sample_size;
  d.num_channels = open.num_channels;
  d.compression = open.compression;
  d.volume = open.volume;

  bool ok = handler(d);
  // The grabber or the channel may have gone while the dialog idled it.
  if (grabber_of_instance(s, g) || find_channel_of(g, c, ch)) return badSGChannel;
  if (!ok) return userCanceledErr;

  // What the user chose, as the items of the settings the dialog shows; the device by
  // the name chosen, looked up as saved settings' is.
  Values v = values_of(*ch), w = v;
  w.input = d.input, w.usage = d.usage;
  w.compressor = d.compressor, w.frame_rate = d.frame_rate, w.controls = d.controls;
  // The rate the dialog showed is the channel's own unless the user picked another.
  if (!ch->is_video() && d.sound_rate != uint32_t(sound_hz(*ch)) << 16) w.sound_rate = d.sound_rate;
  w.sample_size = d.sample_size, w.num_channels = d.num_channels, w.compression = d.compression;
  w.volume = d.volume;
  UserDataItems chosen;
  chosen.push_back({kDevice, std::vector<uint8_t>(d.device.begin(), d.device.end())});
  for (OSType t : ch->is_video() ? std::span<const OSType>(kShownVideo) : kShownSound)
    chosen.push_back(item_of(*setting_of(t, ch->is_video()), w));
  if (OSErr e = read_items(chosen, v)) return e;
  return apply_between_runs(*g, *ch, v);
}

}  // extern "C"

namespace capvox::platform {

// An empty handler removes the present one. A dialog already open goes on with its own copy.
void set_settings_dialog_handler(SettingsDialogHandler handler) { capture::settings::dialog_handler() = std::move(handler); }

// Lets the handler show the inputs of a device before it is chosen. The first device of that name
// counts, available or not; an unknown name gives an empty list.
std::vector<std::string> SettingsDialog::inputs_of(const std::string& name) const {
  if (channel_type == VideoMediaType) {
    for (auto& d : capture::video_sources())
      if (d->name() == name) return d->inputs();
  } else {
    for (auto& d : capture::sound_sources())
      if (d->name() == name) return d->inputs();
  }
  return {};
}

// SGSettingsDialog waits until the handler returns, so the handler calls this to keep the grabber
// working meanwhile.
int32_t SettingsDialog::idle() { return SGIdle(grabber); }

}  // namespace capvox::platform
