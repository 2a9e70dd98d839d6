// The device lists the grabber takes its devices from (sources.cpp): the real devices
// the back-ends find, the movie cameras, and the synthetic devices, with the defaults a
// reset brings back.
#pragma once

#include "../../private.h"

#include "capture/devices/device.h"

#include <memory>
#include <string>
#include <vector>

namespace capvox::platform::capture {

// The device lists (defaults after reset).
const std::vector<std::shared_ptr<VideoSource>>& video_sources();
const std::vector<std::shared_ptr<SoundSource>>& sound_sources();
// Back to the defaults: the synthetic camera and microphone, no movie camera, the real
// devices off, the device log empty.
void reset_devices();
// Scans for real devices again (while they are on): one plugged in since is listed.
void refresh_devices();
// A device list changed: each listener is called, so that what is made from the lists
// (the component registry's digitizers) follows them.
void devices_changed();
void on_devices_changed(void (*listener)());

// The synthetic devices of the lists, which tests replace.
std::vector<std::shared_ptr<VideoSource>>& synthetic_video_list();
std::vector<std::shared_ptr<SoundSource>>& synthetic_sound_list();
// Real devices listed or not; the device a new channel takes (false: no such name).
void set_real_devices(bool on);
bool set_default_video(const std::string& name);
bool set_default_sound(const std::string& name);

// The camera of a "file:PATH" device name: the clip camera already made for the file,
// else a new one listed after the synthetic devices. Null, with the reason in the
// device log, when the file cannot be played.
std::shared_ptr<VideoSource> clip_camera(const std::string& path);

}  // namespace capvox::platform::capture
