// Steering the platform from tests: a fresh platform, the virtual clock, faults, the
// call log, scripted devices and live counts. Host programs use the product headers
// (devices.h, dialogs.h, clock.h, folders.h), which this one takes in, so a test says
// pt::add_movie_camera as well as pt::set_video_devices.
#pragma once

#include <platform/clock.h>
#include <platform/devices.h>
#include <platform/dialogs.h>
#include <platform/folders.h>
#include <platform/synthetic.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace capvox::platform::testing {

// A fresh platform: every subsystem's state, faults, the log and the clock.
void reset();

// Clock. The real clock is a monotonic microsecond count; the virtual clock only
// moves when a test advances it.
void use_virtual_clock(bool on);
void advance_clock(std::chrono::microseconds by);
void set_clock(std::chrono::microseconds at);
using clock::now;

// Fault injection. The next `times` calls of `routine` return `code` without acting
// (times < 0: every call until cleared).
void fail_next(const std::string& routine, int64_t code, int times = 1);
// The k-th platform call from now (1 = the next one) fails with `code`.
void fail_kth_call(int k, int64_t code);
// The k-th platform call from now and every one after it fail with `code`, until
// cleared: a persistent fault, as of a device that went away.
void fail_from_kth_call(int k, int64_t code);
void clear_faults();
// Number of faults injected since the last reset (for sweeps: stop when none fired).
int faults_fired();

// Call log: every public routine records its name and the values that passed.
struct Call {
  std::string name;
  std::vector<int64_t> values;
  bool failable = false;  // false: a release or accessor, which faults never reach
};
void set_call_log(bool on);  // off at load, on after reset()
std::vector<Call> calls();
std::vector<Call> calls_of(const std::string& routine);
int count_calls(const std::string& routine);
void clear_calls();

// Live object counts by kind: "handle", "gworld", "component", "channel",
// "sequence", "userdata", "file", "cfobject", "cgcontext", ...
int64_t live(const std::string& kind);
std::map<std::string, int64_t> live_all();

// Folder that FSFindFolder answers for the frameworks folder (default: Frameworks/
// beside the platform library). Empty string: FSFindFolder fails with fnfErr.
void set_frameworks_folder(const std::string& path);
using platform::frameworks_folder;

}  // namespace capvox::platform::testing

// ---------------------------------------------------------------------------------
// Capture: devices, digitizers, the test pattern, storage, delivery counters.
namespace capvox::platform::testing {

using platform::ImageControls;

using platform::kColourBars;
using platform::kGradient;
using platform::kSyncMarkerInput;
using platform::read_frame_counter;
using platform::render_test_pattern;
using platform::SoundDeviceSpec;
using platform::TestPatternInput;
using platform::VideoDeviceSpec;

// Device lists of the synthetic devices. Every scripted video device is a synthetic camera and every sound
// device a synthetic microphone with the given names; the first of each list is the
// default device. After reset(): one camera "Capvox Test Camera" (inputs "Colour bars",
// "Gradient"; 640x480 at 30 fps) and one microphone "Capvox Test Microphone" (input
// "Tone"; 44100 Hz mono, 440 Hz at level 0.5).
void set_video_devices(const std::vector<VideoDeviceSpec>& devices);
void set_sound_devices(const std::vector<SoundDeviceSpec>& devices);
std::vector<VideoDeviceSpec> video_devices();
std::vector<SoundDeviceSpec> sound_devices();

// What device lists show of a scripted device beyond its spec (index in its list).
// An unavailable device is listed, fails the probe that device lists make unless told
// not to, and cannot be selected.
struct DeviceTraits {
  bool available = true;
  std::vector<uint8_t> icon;  // icon data handed out in device lists; empty: none
  bool no_inputs = false;     // a device without any input
  bool exclusive = false;     // a camera that streams for one grabber at a time, as a real one
  bool unplugged = false;     // a camera pulled out: its frames fail with noDeviceForChannel
};
void set_video_device_traits(int device, const DeviceTraits& traits);
void set_sound_device_traits(int device, const DeviceTraits& traits);

// Real devices: V4L2 cameras and ALSA capture devices, listed ahead of the synthetic
// ones while on. A host program has them on; reset() and CAPVOX_TEST_PLATFORM=1 in the
// environment turn them off, so that tests see only what they script. Turning them on
// scans for them; refresh_real_devices scans again (a device plugged in since).
void use_real_devices(bool on);
using platform::refresh_real_devices;

using platform::add_movie_camera;
using platform::MovieCamera;

// Makes the named device the first of its list, the one a new channel takes; false when
// no device has that name.
bool make_default_video_device(const std::string& name);
bool make_default_sound_device(const std::string& name);
// Selects input `index` of the default video device; false when it has no such input.
bool select_video_input(int index);

using platform::device_messages;
using platform::lost_devices;
using platform::DeviceInfo;
using platform::print_device_messages;
using platform::sound_device_info;
using platform::video_device_info;

// Digitizer state of video device `device` (index in the list).
void set_digitizer_values(int device, const ImageControls& values);
void set_digitizer_defaults(int device, const ImageControls& defaults);
ImageControls digitizer_values(int device);

// Peak level (0..1) of the last block that sound device `device` produced, 0 before one.
double microphone_level(int device);

using platform::set_settings_dialog_handler;
using platform::SettingsDialog;
using platform::SettingsDialogHandler;

// Storage space the grabber reports, in bytes; negative: the free space of the
// current directory's file system (the default).
void set_storage_space(int64_t bytes);

// Called at points of every recording to a movie, with a count: "started" (the movie
// file and journal exist, no sample yet), "sample" (samples written so far),
// "flushed" (video frames now safe in the journal), "movie-resource" (bytes of the
// movie resource written so far), "finished" (video frames in the movie). A crash
// test kills its own process from here.
void set_recording_hook(std::function<void(const std::string& stage, int64_t value)> hook);

// What the capture pipeline did, over all grabbers, since the platform started (or a
// test reset it).
struct CaptureCounters {
  int64_t frames_delivered = 0;       // video frames handed to data procedures
  int64_t sound_blocks_delivered = 0;
  int64_t frames_drawn = 0;           // preview frames drawn into a grabber's GWorld
  int64_t data_proc_errors = 0;       // data procedure calls that returned non-zero
  int64_t frames_dropped = 0;         // frames a device lost while nobody idled the grabber
  int64_t frames_passed_through = 0;  // frames handed over as the device gave them
  int64_t sound_overruns = 0;         // times a sound device's buffer filled before it was read
};
CaptureCounters capture_counters();

}  // namespace capvox::platform::testing
