// capvox-capture from the outside: its PNG, its output and its exit codes.
#include "tool.h"

#include <gd.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

using apps_test::Outcome;

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/capvox-capture-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The synthetic camera unless the test names a device: the tool lists real cameras
  // first, and the machine may have one.
  Outcome Capture(std::string args) {
    if (args.find("--device") == std::string::npos) args = "--device 'Capvox Test Camera' " + args;
    return apps_test::RunTool(dir, args);
  }

  fs::path dir;
};

// Width, height and the number of distinct colours of a PNG; 0 x 0 if unreadable.
struct Png {
  int width = 0, height = 0;
  size_t colours = 0;
};
Png Read(const fs::path& path) {
  Png p;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return p;
  gdImagePtr img = gdImageCreateFromPng(f);
  std::fclose(f);
  if (!img) return p;
  p.width = gdImageSX(img);
  p.height = gdImageSY(img);
  std::set<int> colours;
  for (int y = 0; y < p.height; y += 4)
    for (int x = 0; x < p.width; x += 4) colours.insert(gdImageGetTrueColorPixel(img, x, y) & 0xFFFFFF);
  p.colours = colours.size();
  gdImageDestroy(img);
  return p;
}

TEST_F(Tool, DefaultsWriteFramePngHereAndSayWhere) {
  const Outcome r = Capture("--frames 3");
  ASSERT_EQ(r.status, 0) << r.err;
  const Png png = Read(dir / "frame.png");
  EXPECT_EQ(png.width, 640);
  EXPECT_EQ(png.height, 480);
  EXPECT_GE(png.colours, 8u);  // colour bars, not a blank frame
  EXPECT_NE(r.out.find("wrote " + (dir / "frame.png").string()), std::string::npos) << r.out;
  // Not a terminal: plain lines with the count and both rates.
  EXPECT_NE(r.out.find("frames 3 FPS "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("AverageFPS "), std::string::npos);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(Tool, DesktopHostAndSize) {
  const Outcome r = Capture("--host desktop --size 320x240 --frames 2 --snapshot small.png");
  ASSERT_EQ(r.status, 0) << r.err;
  const Png png = Read(dir / "small.png");
  EXPECT_EQ(png.width, 320);
  EXPECT_EQ(png.height, 240);
  EXPECT_GE(png.colours, 8u);
}

TEST_F(Tool, SecondsBoundThePreview) {
  const Outcome r = Capture("--seconds 0.5 --size 64x48 --snapshot s.png");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(dir / "s.png").width, 64);
}

TEST_F(Tool, BadArgumentsGetTheUsageAndAFailure) {
  for (const char* args : {"--bogus", "--size 10", "--size 0x10", "--size 40000x10", "--frames 0", "--frames x", "--frames 9223372036854775807",
                           "--seconds", "--seconds -1", "--host web", "--snapshot"}) {
    SCOPED_TRACE(args);
    const Outcome r = Capture(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: capvox-capture"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "frame.png"));
  }
  const Outcome help = Capture("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: capvox-capture"), std::string::npos);
}

TEST_F(Tool, AClipPlaysAsTheCameraAndDevicesAreListed) {
  if (std::system("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=10 -frames:v 4 -c:v mjpeg "
                  "-f avi /tmp/capvox-tool-clip.avi -y </dev/null") != 0)
    GTEST_SKIP() << "ffmpeg could not make a clip";
  fs::rename("/tmp/capvox-tool-clip.avi", dir / "clip.avi");
  const Outcome list = Capture("--device file:clip.avi --list-devices");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("  * clip.avi\n      * 0 Movie\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("    Capvox Test Camera\n"), std::string::npos) << list.out;

  const Outcome r = Capture("--device file:clip.avi --frames 3 --size 320x240 --snapshot clip.png");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("FPS 10.00"), std::string::npos) << r.out;  // the clip's own rate
  const Png png = Read(dir / "clip.png");
  EXPECT_EQ(png.width, 320);
  EXPECT_GE(png.colours, 8u);

  const Outcome bad = Capture("--device file:nothing.avi --frames 1");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("cannot play"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(dir / "frame.png"));
}

TEST_F(Tool, AnUnwritableSnapshotFails) {
  const Outcome r = Capture("--frames 1 --snapshot no/such/folder/f.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

// Red of the pixel at (x, y) of a PNG, or -1.
int RedAt(const fs::path& path, int x, int y) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  gdImagePtr img = gdImageCreateFromPng(f);
  std::fclose(f);
  if (!img) return -1;
  const int red = (gdImageGetTrueColorPixel(img, x, y) >> 16) & 0xFF;
  gdImageDestroy(img);
  return red;
}

TEST_F(Tool, ListDevicesMarksTheSelectedOnesAndCapturesNothing) {
  const Outcome r = Capture("--list-devices --input 1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Video devices:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  * Capvox Test Camera\n        0 Colour bars\n      * 1 Gradient\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Sound devices:\n"), std::string::npos);
  EXPECT_NE(r.out.find("  * Capvox Test Microphone\n      * 0 Tone\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir / "frame.png"));
}

TEST_F(Tool, ListControlsShowsValuesAfterSetAndDefaults) {
  const Outcome r = Capture("--set videobrightness=40000 --set FrameRate=7.5 --set VideoGammaRed=1.5 --list-controls");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"\nVideoBrightness        40000          32768\n", "\nFrameRate              7.5000         15.0000\n",
                           "\nVideoGammaRed          1.5000         1.0000\n",
                           "\nVideoWidth             640            640  (read only)\n",
                           "\nAudioVolume            16             16\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_FALSE(fs::exists(dir / "frame.png"));
}

TEST_F(Tool, DeviceInputAndSettingsReachThePicture) {
  ASSERT_EQ(Capture("--size 320x240 --frames 2 --snapshot bars.png").status, 0);
  const Outcome r = Capture("--device 'Capvox Test Camera' --input gradient --audio-device 'Capvox Test Microphone' "
                            "--size 320x240 --frames 2 --snapshot ramp.png");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Capture("--set VideoBrightness=0 --size 320x240 --frames 2 --snapshot dark.png").status, 0);
  // The middle of the first bar: light grey in the bars, nearly black in the gradient.
  EXPECT_GT(RedAt(dir / "bars.png", 10, 40), 150);
  EXPECT_LT(RedAt(dir / "ramp.png", 10, 40), 40);
  EXPECT_LT(RedAt(dir / "dark.png", 10, 40), 100);
}

TEST_F(Tool, NamesAndValuesThatMatchNothingSayWhatExists) {
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"--device Nope", "the video devices are: 'Capvox Test Camera'"},
      {"--device ''", "--device needs a name"},
      {"--input 2", "its inputs are: 0 'Colour bars', 1 'Gradient'"},
      {"--input -1", "its inputs are: 0 'Colour bars'"},
      {"--input Tone", "has no input 'Tone'"},
      {"--audio-device 'Capvox Test Camera'", "the sound devices are: 'Capvox Test Microphone'"},
      {"--set Bogus=1", "what --set can change: VideoBrightness,"},
      {"--set VideoWidth=1", "read-only 'VideoWidth'"},
      {"--set VideoBrightness=70000", "from 0 to 65535, not '70000'"},
      {"--set FrameRate=nan", "FrameRate needs a number, not 'nan'"},
      {"--set VideoCompressor=zzzz", "VideoCompressor=zzzz was refused (error -8961)"},
      {"--set VideoBrightness", "--set needs NAME=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = Capture(std::string(c.args) + " --frames 1");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "frame.png"));
  }
}

}  // namespace
