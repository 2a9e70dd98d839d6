// The devices a program sees before anything steers the platform: the machine's own
// first and the synthetic ones last, unless the process asks for the test platform.
// Each case needs a platform that has not started yet, which ctest gives every test
// by running it in a process of its own. Whatever the machine has plugged in is
// listed too, so the checks hold on a machine with cameras.
#include <gtest/gtest.h>
#include <platform/testing.h>

#include "platform/src/capture/devices/backend.h"
#include "platform/src/capture/devices/sources.h"
#include "platform/src/capture/devices/synthetic.h"

#include <algorithm>
#include <cstdlib>

namespace {

namespace pt = capvox::platform::testing;
namespace cap = capvox::platform::capture;

// A back-end with one camera and one microphone, standing for a machine's devices.
std::vector<std::shared_ptr<cap::VideoSource>> PluggedCamera(const std::vector<std::shared_ptr<cap::VideoSource>>& known) {
  for (auto& d : known)
    if (d->name() == "Plugged Camera") return {d};
  pt::VideoDeviceSpec spec;
  spec.name = "Plugged Camera";
  spec.inputs = {"Lens"};
  return {cap::make_synthetic_camera(spec)};
}
std::vector<std::shared_ptr<cap::SoundSource>> PluggedMicrophone(
    const std::vector<std::shared_ptr<cap::SoundSource>>& known) {
  for (auto& d : known)
    if (d->name() == "Plugged Microphone") return {d};
  pt::SoundDeviceSpec spec;
  spec.name = "Plugged Microphone";
  spec.inputs = {"Line"};
  return {cap::make_synthetic_microphone(spec)};
}

std::vector<std::string> Names(const std::vector<pt::DeviceInfo>& list) {
  std::vector<std::string> names;
  for (auto& d : list) names.push_back(d.name);
  return names;
}

// The plugged device listed somewhere ahead of the synthetic one, which is last.
void ExpectRealThenSynthetic(const std::vector<std::string>& names, const std::string& plugged,
                             const std::string& synthetic) {
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.back(), synthetic);
  EXPECT_EQ(std::count(names.begin(), names.end(), synthetic), 1);
  EXPECT_NE(std::find(names.begin(), names.end(), plugged), names.end());
}

struct Case {
  const char* env;  // CAPVOX_TEST_PLATFORM; null: unset
  bool real;
};
void PrintTo(const Case& c, std::ostream* os) { *os << (c.env ? c.env : "(unset)"); }

class DefaultDevices : public ::testing::TestWithParam<Case> {};

TEST_P(DefaultDevices, MachineDevicesComeFirstUnlessTheTestPlatformIsAsked) {
  const Case c = GetParam();
  if (c.env)
    setenv("CAPVOX_TEST_PLATFORM", c.env, 1);
  else
    unsetenv("CAPVOX_TEST_PLATFORM");
  cap::register_video_backend("plugged", PluggedCamera);
  cap::register_sound_backend("plugged", PluggedMicrophone);

  const auto video = Names(pt::video_device_info()), sound = Names(pt::sound_device_info());
  if (c.real) {
    ExpectRealThenSynthetic(video, "Plugged Camera", "Capvox Test Camera");
    ExpectRealThenSynthetic(sound, "Plugged Microphone", "Capvox Test Microphone");
  } else {
    EXPECT_EQ(video, std::vector<std::string>{"Capvox Test Camera"});
    EXPECT_EQ(sound, std::vector<std::string>{"Capvox Test Microphone"});
  }

  // A reset is the tests' switch whatever the environment says; real devices come
  // back when a test turns them on.
  pt::reset();
  EXPECT_EQ(Names(pt::video_device_info()), std::vector<std::string>{"Capvox Test Camera"});
  EXPECT_EQ(Names(pt::sound_device_info()), std::vector<std::string>{"Capvox Test Microphone"});
  pt::use_real_devices(true);
  ExpectRealThenSynthetic(Names(pt::video_device_info()), "Plugged Camera", "Capvox Test Camera");
  ExpectRealThenSynthetic(Names(pt::sound_device_info()), "Plugged Microphone", "Capvox Test Microphone");
}

INSTANTIATE_TEST_SUITE_P(Environment, DefaultDevices,
                         ::testing::Values(Case{nullptr, true}, Case{"1", false}, Case{"0", true}, Case{"", true}),
                         [](const auto& param) {
                           const char* e = param.param.env;
                           return std::string(!e ? "Unset" : !*e ? "Empty" : *e == '1' ? "One" : "Zero");
                         });

}  // namespace
