// The built-in synthetic devices, listed after the machine's own so that a machine
// without devices still previews: what describes a synthetic camera or microphone and
// the picture the camera draws. (Tests script them further through testing.h.)
#pragma once

#include <platform/devices.h>

#include <cstdint>
#include <string>
#include <vector>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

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
  // A camera of several modes, as a real one offers them: each run that starts it takes
  // the smallest mode that covers the size asked at the rate asked (else the smallest
  // that covers it, else the largest), and width, height and fps become that mode's.
  // Empty: the one mode above.
  struct Mode {
    int width, height;
    double fps;
  };
  std::vector<Mode> modes{};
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

}  // namespace capvox::platform

#pragma GCC visibility pop
