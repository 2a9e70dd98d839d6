// capvox-view's mode menu read from a camera's listing, as the V4L2 back-end writes it.
#include "modes.h"

#include <gtest/gtest.h>

namespace {

TEST(ViewModes, OneEntryPerFormatAndSizeWithItsFastestRate) {
  const std::string listing =
      "ioctl: VIDIOC_ENUM_FMT\n\tType: Video Capture\n"
      "\n\t[0]: 'MJPG' (Motion-JPEG, compressed)\n"
      "\t\tSize: Discrete 1280x720\n"
      "\t\t\tInterval: Discrete 0.033s (30.000 fps)\n"
      "\t\t\tInterval: Discrete 0.017s (60.000 fps)\n"
      "\t\tSize: Discrete 640x480\n"
      "\t\t\tInterval: Discrete 0.033s (30.000 fps)\n"
      "\n\t[1]: 'YUYV' (YUYV 4:2:2)\n"
      "\t\tSize: Stepwise 16x16 - 1920x1080 with step 2/2\n"
      "\t\t\tInterval: Continuous 0.033s - 1.000s (1.000-30.000 fps)\n"
      "\n\t[2]: 'Y16-BE' (16-bit Greyscale (Big Endian))\n"
      "\t\tSize: Discrete 320x240\n";
  const auto modes = view::ParseModes(listing);
  struct Want {
    const char* label;
    const char* format;
  } want[] = {
      {"MJPG 1280x720 at 60 fps", "MJPG"}, {"MJPG 640x480 at 30 fps", "MJPG"}, {"YUYV 16x16 at 30 fps", "YUYV"},
      {"YUYV 1920x1080 at 30 fps", "YUYV"}, {"Y16-BE 320x240", "Y16-BE"},
  };
  ASSERT_EQ(modes.size(), std::size(want));
  for (size_t i = 0; i < modes.size(); ++i) {
    EXPECT_EQ(modes[i].label(), want[i].label) << i;
    EXPECT_EQ(modes[i].format, want[i].format) << i;
  }
}

TEST(ViewModes, AFixedModeOrNothingGivesNone) {
  EXPECT_TRUE(view::ParseModes("").empty());
  EXPECT_TRUE(view::ParseModes("\t\tSize: Discrete 640x480\n").empty());  // no format before it
}

}  // namespace
