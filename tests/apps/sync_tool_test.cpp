// Sound and picture on one timeline, as players see a recording of the tool: both
// tracks from time 0, every frame of the run, ffmpeg copying and transcoding without a
// word, and --check-sync reading the markers of the synthetic devices.
#include "movie/probe.h"
#include "tool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

using movie_test::Probe;
using movie_test::Quote;
using movie_test::Shell;
using movie_test::TempDir;

class ToolSync : public ::testing::Test {
 protected:
  apps_test::Outcome Tool(const std::string& args) { return apps_test::RunTool(dir.path, args); }
  TempDir dir;
};

// Five seconds of the synthetic camera at its own 30 frames a second.
TEST_F(ToolSync, FiveSecondsHoldAHundredAndFiftyFramesFromTimeZeroAndPlayersTakeThemAsTheyAre) {
  apps_test::Outcome o = Tool("--seconds 5 --size 320x240 --sound --record take.mov");
  ASSERT_EQ(o.status, 0) << o.err;
  auto p = Probe(dir / "take.mov");
  ASSERT_EQ(p["status"], "0");
  ASSERT_EQ(p["streams.stream.0.codec_type"], "video");
  ASSERT_EQ(p["streams.stream.1.codec_type"], "audio");
#ifdef __SANITIZE_ADDRESS__
  // A sanitized build on a busy machine may fall behind the camera, which then drops
  // frames as a device whose queue is full does; the timeline below still holds.
  EXPECT_GE(std::stoi(p["streams.stream.0.nb_read_frames"]), 60);
#else
  EXPECT_EQ(p["streams.stream.0.nb_read_frames"], "150");
#endif
  EXPECT_EQ(p["streams.stream.0.time_base"], "1/90000");
  EXPECT_EQ(std::stod(p["streams.stream.0.start_time"]), 0.0);
  EXPECT_EQ(std::stod(p["streams.stream.1.start_time"]), 0.0);
  // Both tracks end together, within a frame.
  EXPECT_NEAR(std::stod(p["streams.stream.0.duration"]), std::stod(p["streams.stream.1.duration"]), 1.0 / 30);
  EXPECT_NEAR(std::stod(p["streams.stream.0.duration"]), 5.0, 1.0 / 30);

  // Not a warning from ffmpeg copying the streams or decoding them.
  const std::string in = Quote(dir / "take.mov");
  auto copy = Shell("ffmpeg -nostdin -v warning -i " + in + " -map 0 -c copy -y " + Quote(dir / "copy.mov"));
  EXPECT_EQ(copy.status, 0);
  EXPECT_EQ(copy.out, "");
  auto null = Shell("ffmpeg -nostdin -v warning -i " + in + " -map 0 -f null -");
  EXPECT_EQ(null.status, 0);
  EXPECT_EQ(null.out, "");
  auto mkv = Shell("ffmpeg -nostdin -v warning -i " + in + " -map 0 -c copy -y " + Quote(dir / "copy.mkv"));
  EXPECT_EQ(mkv.out, "");
}

// In JPEG, the default, for ten seconds; in packed 4:2:2 for three; in H.264 with AAC
// (whose encoder's delay the edit takes out) for six.
TEST_F(ToolSync, TheMarkersMeetWithinAFrame) {
  struct {
    std::string set;
    int seconds, markers;
  } cases[] = {{"", 10, 9},
               {"--set VideoCompressor=yuvs", 3, 2},
               {"--set VideoCompressor=2vuy", 3, 2},
               {"--codec h264 --audio-codec aac", 6, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    apps_test::Outcome o = Tool("--seconds " + std::to_string(c.seconds) + " --size 160x120 " + c.set +
                                " --input 'Sync marker' --audio-input 'Sync marker' -y --record m.mov");
    ASSERT_EQ(o.status, 0) << o.err;
    o = Tool("--check-sync m.mov");
    ASSERT_EQ(o.status, 0) << o.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.out, m, std::regex("worst offset ([-+0-9.]+) ms over (\\d+) markers"))) << o.out;
    EXPECT_LE(std::abs(std::stod(m[1])), 1000.0 / 15);
    EXPECT_GE(std::stoi(m[2]), c.markers);
    EXPECT_NE(o.out.find("within one frame"), std::string::npos) << o.out;
  }
}

TEST_F(ToolSync, ACheckSaysWhyItFindsNoMarkers) {
  ASSERT_EQ(Tool("--seconds 2 --size 160x120 --sound --record bars.mov").status, 0);
  std::ofstream(dir / "notes.txt") << "not a movie\n";
  struct {
    std::string args, says;
  } cases[] = {
      {"--check-sync bars.mov", "a check needs both"},  // colour bars and a steady tone
      {"--check-sync nowhere.mov", "cannot open it"},
      {"--check-sync notes.txt", "no movie resource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    apps_test::Outcome o = Tool(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
}

}  // namespace
