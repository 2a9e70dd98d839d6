// capvox-capture's chains of segments as a person uses them: each segment played on
// its own by ffmpeg, and --join making one movie of the whole chain.
#include "movie/probe.h"
#include "tool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

using apps_test::Outcome;
using movie_test::DecodeErrors;
using movie_test::Probe;
using movie_test::Quote;
using movie_test::Shell;
using movie_test::TempDir;
namespace fs = std::filesystem;

class ToolChain : public ::testing::Test {
 protected:
  Outcome Tool(const std::string& args) { return apps_test::RunTool(dir.path, args); }

  // Records `name` as a chain of 64k segments; the frame count the tool reports.
  long RecordChain(const std::string& name, const std::string& seconds = "3") {
    const Outcome o = Tool("-t " + seconds + " -s 320x240 -o " + name + " --segment 64k");
    EXPECT_EQ(o.status, 0) << o.err;
    std::smatch m;
    return std::regex_search(o.out, m, std::regex("recorded (\\d+) frames")) ? std::stol(m[1]) : -1;
  }
  std::vector<std::string> Segments(const std::string& stem) {
    std::vector<std::string> out;
    char name[64];
    for (int i = 1;; ++i) {
      std::snprintf(name, sizeof name, "%s-%03d.mov", stem.c_str(), i);
      if (!fs::exists(dir / name)) return out;
      out.push_back(dir / name);
    }
  }
  // Hashes of the video packets, as stored, in the order ffmpeg reads them.
  static std::string VideoPackets(const std::string& path) {
    const auto r = Shell("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:v -c copy -f framemd5 - | grep -v '^#' | "
                         "awk -F, '{print $NF}'", false);
    return r.out;
  }

  TempDir dir;
};

// What one medium of a probe holds: frames (packets for sound), its duration in
// seconds and in its own time base, where it starts.
struct Medium {
  long frames = 0;
  double seconds = 0, start = 0;
  long long units = 0;
};
Medium Of(std::map<std::string, std::string>& p, const std::string& type) {
  Medium m;
  for (int i = 0; p.count("streams.stream." + std::to_string(i) + ".codec_type"); ++i) {
    const std::string s = "streams.stream." + std::to_string(i) + ".";
    if (p[s + "codec_type"] != type) continue;
    m.frames += std::stol(p[s + "nb_read_frames"]);
    m.seconds += std::stod(p[s + "duration"]);
    m.units += std::stoll(p[s + "duration_ts"]);
    m.start = std::stod(p[s + "start_time"]);
  }
  return m;
}

TEST_F(ToolChain, EachSegmentPlaysAloneAndTheJoinedMovieHoldsThemAll) {
  const long recorded = RecordChain("take.mov");
  const auto segments = Segments("take");
  ASSERT_GE(segments.size(), 4u);

  // Each segment alone: its own video and sound, every frame decoding.
  Medium video, sound;
  std::string packets;
  for (const std::string& seg : segments) {
    SCOPED_TRACE(seg);
    auto p = Probe(seg);
    ASSERT_EQ(p["status"], "0");
    EXPECT_EQ(p["format.nb_streams"], "2");
    const Medium v = Of(p, "video"), s = Of(p, "audio");
    EXPECT_GT(v.frames, 0);
    EXPECT_GT(s.units, 0);
    video.frames += v.frames, video.seconds += v.seconds;
    sound.units += s.units;
    EXPECT_EQ(DecodeErrors(seg), "");
    packets += VideoPackets(seg);
  }
  EXPECT_EQ(video.frames, recorded);
  // Exact even when a loaded machine let frames go: a segment's last frame lasts until
  // the first of the next.
  EXPECT_NEAR(video.seconds, 3.0, 0.01);
  EXPECT_EQ(sound.units, 3 * 44100);

  // The chain's movie still refers to the segments, a track per medium and segment.
  auto chain = Probe(dir / "take.mov", true);
  ASSERT_EQ(chain["status"], "0");
  EXPECT_EQ(chain["format.nb_streams"], std::to_string(2 * segments.size()));

  const Outcome o = Tool("--join take.mov whole.mov");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("joined take.mov into whole.mov: " + std::to_string(recorded) + " video frames, 132300 sound"),
            std::string::npos)
      << o.out;
  auto p = Probe(dir / "whole.mov");
  ASSERT_EQ(p["status"], "0");
  EXPECT_EQ(p["format.nb_streams"], "2");
  const Medium v = Of(p, "video"), s = Of(p, "audio");
  EXPECT_EQ(v.frames, recorded);
  EXPECT_NEAR(v.seconds, 3.0, 0.01);
  EXPECT_EQ(v.start, 0);
  EXPECT_EQ(s.units, sound.units);
  EXPECT_NEAR(s.start, 0, 0.002);
  EXPECT_NEAR(std::stod(p["format.duration"]), 3.0, 0.01);
  EXPECT_EQ(DecodeErrors(dir / "whole.mov"), "");
  // The very frames of the segments, in their order: copied, not made anew.
  EXPECT_EQ(VideoPackets(dir / "whole.mov"), packets);
  // Self-contained: it plays with the segments gone.
  for (const std::string& seg : segments) fs::remove(seg);
  EXPECT_EQ(DecodeErrors(dir / "whole.mov"), "");
}

TEST_F(ToolChain, JoinRefusesWhatItCannotJoin) {
  RecordChain("take.mov", "1.5");
  ASSERT_EQ(Tool("--join take.mov whole.mov").status, 0);
  std::ofstream(dir / "notes.txt") << "not a movie";
  const auto segments = Segments("take");
  ASSERT_GE(segments.size(), 2u);
  struct {
    std::string args;
    int status;
    std::string says;
  } cases[] = {
      {"--join missing.mov out.mov", 1, "cannot join missing.mov: no such file"},
      {"--join whole.mov out.mov", 1, "cannot join whole.mov: it is no chain"},
      {"--join notes.txt out.mov", 1, "cannot join notes.txt: it holds no movie resource"},
      {"--join take.mov whole.mov", 1, "whole.mov exists; -y (--overwrite) replaces it"},
      {"--join take.mov take.mov", 2, "--join cannot write the chain's own movie"},
      {"--join take.mov ./take-001.mov -y", 1, "./take-001.mov is a file of the chain"},
      {"--join take.mov", 2, "--join needs the chain's movie and the movie to write"},
      {"--join take.mov a.mov b.mov", 2, "--join needs the chain's movie and the movie to write"},
      {"--join take.mov missing/out.mov", 1, "no such folder"},
      {"--join take.mov . -y", 1, "cannot join take.mov: . is a folder"},
  };
  for (const auto& c : cases) {
    const Outcome o = Tool(c.args);
    EXPECT_EQ(o.status, c.status) << c.args << ": " << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << ": " << o.err;
    EXPECT_FALSE(fs::exists(dir / "out.mov")) << c.args;
  }
  // What was refused is as it was.
  EXPECT_EQ(DecodeErrors(dir / "whole.mov"), "");
  EXPECT_EQ(DecodeErrors(dir / "take-001.mov"), "");

  // A segment missing, or cut short, is named.
  fs::rename(segments[1], dir / "aside.mov");
  Outcome o = Tool("--join take.mov out.mov");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("its segment " + segments[1] + " is missing"), std::string::npos) << o.err;
  fs::rename(dir / "aside.mov", segments[1]);
  fs::resize_file(segments[0], 1000);
  o = Tool("--join take.mov out.mov");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find(segments[0] + " ends before the media its movie names"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(dir / "out.mov"));
  // Nothing half written is left in the folder.
  for (const auto& e : fs::directory_iterator(dir.path))
    EXPECT_NE(e.path().filename().string().rfind(".capvox-join", 0), 0u) << e.path();

  // -y replaces.
  fs::remove(dir / "whole.mov");
  std::ofstream(dir / "whole.mov") << "old";
  RecordChain("again.mov", "1");
  o = Tool("--join again.mov whole.mov -y");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(DecodeErrors(dir / "whole.mov"), "");
}

// --check-sync reads a chain through a joined copy, and finds what the joined movie
// holds.
TEST_F(ToolChain, TheMarkersOfAChainAreThoseOfItsJoinedMovie) {
  Outcome o = Tool("-t 4 -s 160x120 --input 'Sync marker' --audio-input 'Sync marker' -o m.mov --segment 64k");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_GE(Segments("m").size(), 2u);
  const Outcome chain = Tool("--check-sync m.mov");
  ASSERT_EQ(chain.status, 0) << chain.err;
  EXPECT_NE(chain.out.find("within one frame"), std::string::npos) << chain.out;
  ASSERT_EQ(Tool("--join m.mov whole.mov").status, 0);
  const Outcome whole = Tool("--check-sync whole.mov");
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(chain.out, whole.out);
}

// A timed run fills as many segments as its media take, however large its frames:
// the chain grows as it is written. Each segment stays within its size.
TEST_F(ToolChain, ATimedChainRecordsItsWholeTime) {
  const std::string clip = dir / "hd.mjpeg";
  const std::string make = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 25 -c:v mjpeg "
                           "-q:v 2 -f mjpeg " + Quote(clip) + " -y";
  ASSERT_EQ(Shell(make).status, 0);
  struct {
    const char* what;
    std::string args;
    int64_t segment;
  } cases[] = {
      {"the synthetic camera at 1280x720, 30 a second", "-s 1280x720 --set FrameRate=30 -t 4 --segment 256k", 256 << 10},
      {"a 1280x720 clip at its own 25 a second", "-d file:hd.mjpeg -s 1280x720 --set FrameRate=0 -t 4 --segment 1M",
       1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& seg : Segments("u")) fs::remove(seg);
    fs::remove(dir / "u.mov");
    fs::remove(dir / "whole.mov");
    const Outcome o = Tool(c.args + " -o u.mov");
    ASSERT_EQ(o.status, 0) << o.err;
    const auto segments = Segments("u");
    ASSERT_GE(segments.size(), 3u);
    for (const std::string& seg : segments) EXPECT_LE(int64_t(fs::file_size(seg)), c.segment) << seg;
    ASSERT_EQ(Tool("--join u.mov whole.mov").status, 0);
    auto p = Probe(dir / "whole.mov");
    EXPECT_NEAR(Of(p, "video").seconds, 4.0, 0.1);
    EXPECT_NEAR(Of(p, "audio").seconds, 4.0, 0.1);
  }
  // A frame no segment can hold is no full disk.
  const Outcome big = Tool("-s 320x240 --set 'VideoCompressor=raw ' -t 1 -o big.mov --segment 64k");
  EXPECT_EQ(big.status, 1);
  EXPECT_NE(big.err.find("stopped: a sample is larger than a segment; a larger --segment holds it"), std::string::npos)
      << big.err;
}

// A chain whose folder was moved: its movie still names the old place, and its
// segments are found beside it.
TEST_F(ToolChain, AMovedChainStillJoinsAndChecks) {
  fs::create_directory(dir / "d");
  const Outcome o = Tool("-t 2 -s 160x120 --input 'Sync marker' --audio-input 'Sync marker' -o d/q.mov --segment 64k");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(Tool("--join d/q.mov before.mov").status, 0);
  fs::rename(dir / "d", dir / "moved");
  const Outcome join = Tool("--join moved/q.mov after.mov");
  ASSERT_EQ(join.status, 0) << join.err;
  EXPECT_EQ(VideoPackets(dir / "after.mov"), VideoPackets(dir / "before.mov"));
  const Outcome check = Tool("--check-sync moved/q.mov");
  EXPECT_EQ(check.status, 0) << check.err;
}

}  // namespace
