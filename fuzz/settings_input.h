// Layout of a settings input: a set-up byte, then the bytes handed to
// NewUserDataFromHandle as a settings string.
//
//   u8 setup: bit 0 a video channel, bit 1 a sound channel, bit 2 preview while the
//             settings are applied, bit 3 apply to the first channel alone
//             (SGSetChannelSettings) instead of the grabber (SGSetSettings)
//   the rest: the flattened user data
#pragma once

#include <cstdint>

namespace capvox::fuzz {

enum SettingsSetup : uint8_t {
  kWithVideo = 1,
  kWithSound = 2,
  kPreviewing = 4,
  kChannelOnly = 8,
};

}  // namespace capvox::fuzz
