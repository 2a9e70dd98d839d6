// capvox-capture --record, --segment and --repair, run as a person runs them, with
// the movies read back by ffprobe and ffmpeg.
#include "movie/probe.h"
#include "tool.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using movie_test::DecodeErrors;
using movie_test::Probe;
using movie_test::TempDir;
using movie_test::VideoFrames;
namespace fs = std::filesystem;

using apps_test::Outcome;

class ToolRecording : public ::testing::Test {
 protected:
  // `prefix` runs in the same shell first (a ulimit).
  Outcome Tool(const std::string& args, const std::string& prefix = "") {
    return apps_test::RunTool(dir.path, args, prefix);
  }
  static long Recorded(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("recorded (\\d+) frames")) ? std::stol(m[1]) : -1;
  }

  TempDir dir;
};

TEST_F(ToolRecording, AMovieWithSoundAtTheSizeAsked) {
  Outcome o = Tool("--seconds 1.5 --size 320x240 --record rec.mov");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("with sound to rec.mov"), std::string::npos) << o.out;
  auto p = Probe(dir / "rec.mov");
  ASSERT_EQ(p["status"], "0");
  EXPECT_EQ(p["streams.stream.0.codec_name"], "mjpeg");
  EXPECT_EQ(p["streams.stream.0.width"], "320");
  EXPECT_EQ(p["streams.stream.0.height"], "240");
  EXPECT_EQ(std::stol(p["streams.stream.0.nb_read_frames"]), Recorded(o.out));
  EXPECT_EQ(p["streams.stream.1.codec_name"], "pcm_s16le");
  EXPECT_EQ(p["streams.stream.1.sample_rate"], "44100");
  EXPECT_EQ(DecodeErrors(dir / "rec.mov"), "");
  EXPECT_FALSE(fs::exists(dir / "rec.mov.journal"));

  o = Tool("--repair rec.mov");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("needs no repair"), std::string::npos) << o.out;
}

TEST_F(ToolRecording, SegmentsOfAtMostTheGivenSize) {
  Outcome o = Tool("--seconds 2 --size 320x240 --record take.mov --segment 100k");
  ASSERT_EQ(o.status, 0) << o.err;
  int segments = 0;
  for (int i = 1; fs::exists(dir / ("take-00" + std::to_string(i) + ".mov")); ++i, ++segments)
    EXPECT_LE(fs::file_size(dir / ("take-00" + std::to_string(i) + ".mov")), 100u * 1024) << i;
  EXPECT_GE(segments, 3);
  auto p = Probe(dir / "take.mov", true);
  ASSERT_EQ(p["status"], "0");
  EXPECT_EQ(VideoFrames(p), Recorded(o.out));
  EXPECT_EQ(DecodeErrors(dir / "take.mov", true), "");
}

TEST_F(ToolRecording, ARecordingThatCannotBeWrittenSaysWhyAndFails) {
  struct {
    std::string args, prefix, reason;
  } cases[] = {
      {"--record /sys/capvox.mov", "", "permission denied"},
      {"--record missing/rec.mov", "", "no such folder"},
      {"--record full.mov", "ulimit -f 200;", "no space left"},
  };
  for (const auto& c : cases) {
    Outcome o = Tool("--seconds 3 --size 320x240 " + c.args, c.prefix);
    EXPECT_EQ(o.status, 1) << c.args;
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << c.args << ": " << o.err;
  }
  // What was recorded before the file could grow no more plays.
  auto p = Probe(dir / "full.mov");
  ASSERT_EQ(p["status"], "0");
  EXPECT_GT(std::stol(p["streams.stream.0.nb_read_frames"]), 0);
  EXPECT_EQ(DecodeErrors(dir / "full.mov"), "");
  EXPECT_FALSE(fs::exists(dir / "full.mov.journal"));
}

TEST_F(ToolRecording, BadRecordingArgumentsAreRefused) {
  for (const char* args : {"--segment 1M", "--record x.mov --segment 10", "--record x.mov --segment 1Q",
                           "--record"}) {
    Outcome o = Tool(args);
    EXPECT_EQ(o.status, 2) << args;
  }
  Outcome o = Tool("--repair nothing.mov");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("no such file"), std::string::npos) << o.err;
}

}  // namespace
