// The synthetic devices (synthetic.cpp): a camera that draws a moving test pattern and
// a microphone that plays a tone, made from a spec. The device lists make the default
// pair; tests script others.
#pragma once

#include "../../private.h"

#include "capture/devices/device.h"

#include <memory>
#include <vector>

namespace capvox::platform::capture {

// What a scripted synthetic device shows beyond its spec (testing.h's DeviceTraits).
struct SyntheticTraits {
  bool available = true;
  std::vector<uint8_t> icon;
  bool no_inputs = false;
  bool exclusive = false;  // streams for one grabber at a time
  bool unplugged = false;  // its frames fail with noDeviceForChannel
};

CAPVOX_WHITEBOX std::shared_ptr<VideoSource> make_synthetic_camera(const VideoDeviceSpec& spec);
CAPVOX_WHITEBOX std::shared_ptr<SoundSource> make_synthetic_microphone(const SoundDeviceSpec& spec);
// A synthetic device's spec (null for another kind of device), and its traits.
const VideoDeviceSpec* synthetic_spec(const VideoSource& d);
const SoundDeviceSpec* synthetic_spec(const SoundSource& d);
void set_synthetic_traits(VideoSource& d, const SyntheticTraits& traits);
void set_synthetic_traits(SoundSource& d, const SyntheticTraits& traits);

}  // namespace capvox::platform::capture
