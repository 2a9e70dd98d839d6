// The built-in synthetic devices, listed after the machine's own so that a machine
// without devices still previews: what describes a synthetic camera or microphone,
// the picture the camera draws, and the counts of what the capture pipeline did.
#pragma once

#include <platform/devices.h>

#include <cstdint>
#include <string>
#include <vector>

namespace capvox::platform {

// The synthetic camera's inputs: 0 colour bars, 1 gradient (further inputs repeat them).
// Both carry a moving white block and a frame counter band.
enum TestPatternInput { kColourBars = 0, kGradient = 1 };

// The synthetic camera's picture: a pure function of its arguments. `argb` receives
// height rows of width pixels, each pixel the bytes A, R, G, B.
void render_test_pattern(int input, int64_t frame, int width, int height, const ImageControls& controls,
                         std::vector<uint8_t>& argb);
// The frame number shown by the counter band of a picture of the pattern (bytes A, R,
// G, B with the given stride), or -1 when the band cannot be read.
int64_t read_frame_counter(const uint8_t* argb, int width, int height, int rowBytes);

struct VideoDeviceSpec {
  std::string name;
  int32_t flags = 0;
  std::vector<std::string> inputs;
  int selected_input = 0;
  int width = 640, height = 480;
  double fps = 30.0;
  int queue_depth = 4;  // frames kept while nobody idles the grabber; older ones drop
};
struct SoundDeviceSpec {
  std::string name;
  int32_t flags = 0;
  std::vector<std::string> inputs;
  int selected_input = 0;
  int sample_rate = 44100;
  double tone_hz = 440.0;
  double level = 0.5;  // peak amplitude, 0..1 of full scale
  int channels = 1;    // 0 to 2; a second channel carries the tone at half the level
  // How far the microphone's own sample clock runs from the platform clock, in parts
  // per million (100: 44100 Hz nominal gives 44104.41 samples a second). Non-zero
  // makes the microphone a live device on its own clock, as a sound card is.
  double rate_error_ppm = 0;
};
// The input of the synthetic camera and microphone that marks each second of the
// capture clock: one white frame among black ones; 100 ms of a 1 kHz tone at half of
// full scale among silence.
inline constexpr const char* kSyncMarkerInput = "Sync marker";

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

}  // namespace capvox::platform
