// H.264 and AAC recordings of the tool (--codec h264 --audio-codec aac), read back by
// ffprobe and ffmpeg: what they hold, a kill and its repair, the salvage past a
// journal cut short, and a chain of segments each playing alone and joined.
#include "movie/probe.h"
#include "tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using apps_test::Outcome;
using movie_test::DecodeErrors;
using movie_test::Probe;
using movie_test::Quote;
using movie_test::Shell;
using movie_test::TempDir;
namespace fs = std::filesystem;

constexpr char kH264[] = "--codec h264 --audio-codec aac --set FrameRate=30 ";

struct Packet {
  double time;
  bool key;
  std::string hash;
};

// The video packets of a movie in decode order, with their times and key flags.
std::vector<Packet> VideoPackets(const std::string& path) {
  auto r = Shell("ffprobe -v error -select_streams v:0 -show_data_hash md5 -show_entries packet=dts_time,flags,data_hash -of csv=p=0 " +
                 Quote(path));
  std::vector<Packet> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex("([-0-9.]+),([^,]*),MD5:([0-9a-f]+).*")))
      out.push_back({std::stod(m[1]), m[2].str().find('K') != std::string::npos, m[3]});
  }
  return out;
}

class ToolH264 : public ::testing::Test {
 protected:
  Outcome Tool(const std::string& args) { return apps_test::RunTool(dir.path, args); }
  // The tool recording until killed `seconds` after its journal appears; the time
  // from then to the kill.
  double KillAfter(const std::string& args, const std::string& name, double seconds) {
    apps_test::Running run(dir.path, args + " -o " + name);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!fs::exists(dir / (name + ".journal")) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    run.signal(SIGKILL);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.wait();
    return elapsed;
  }
  TempDir dir;
};

// A key frame first, then at the first frame two seconds or more after the last one
// (a frame dropped there passes it to the next), and none between.
void ExpectKeyFramesEveryTwoSeconds(const std::vector<Packet>& v) {
  ASSERT_FALSE(v.empty());
  double due = v.front().time;
  for (const Packet& p : v) {
    const bool key = p.time >= due - 1e-3;
    EXPECT_EQ(p.key, key) << "frame at " << p.time << " s";
    if (key) due = p.time + 2;
  }
}

TEST_F(ToolH264, TenSecondsOf720pAreHighProfileH264AndAacThatPlayersRead) {
  Outcome o = Tool(std::string("--seconds 10 --size 1280x720 ") + kH264 + "--record take.mov");
  ASSERT_EQ(o.status, 0) << o.err;
  auto p = Probe(dir / "take.mov");
  ASSERT_EQ(p["status"], "0");
  EXPECT_EQ(p["streams.stream.0.codec_name"], "h264");
  EXPECT_EQ(p["streams.stream.0.profile"], "High");
  EXPECT_EQ(p["streams.stream.0.width"], "1280");
  EXPECT_EQ(p["streams.stream.0.height"], "720");
  EXPECT_EQ(p["streams.stream.0.pix_fmt"], "yuvj420p");  // full range, as the camera's JPEG
  EXPECT_EQ(p["streams.stream.0.color_space"], "smpte170m");
  EXPECT_EQ(p["streams.stream.0.color_range"], "pc");
  EXPECT_EQ(p["streams.stream.1.codec_name"], "aac");
  EXPECT_EQ(p["streams.stream.1.profile"], "LC");
  for (const char* d : {"streams.stream.0.duration", "streams.stream.1.duration", "format.duration"})
    EXPECT_NEAR(std::stod(p[d]), 10.0, 1.0 / 30) << d;
  EXPECT_EQ(std::stod(p["streams.stream.1.start_time"]), 0.0);
  // Every frame the movie holds is said, and few are missing: on a starved machine the
  // encoder's queue lets a frame go rather than hold the camera up.
  EXPECT_NE(o.out.find("recorded " + p["streams.stream.0.nb_read_frames"] + " frames"), std::string::npos) << o.out;
#ifndef __SANITIZE_ADDRESS__
  EXPECT_GE(std::stoi(p["streams.stream.0.nb_read_frames"]), 294);
#endif
  ExpectKeyFramesEveryTwoSeconds(VideoPackets(dir / "take.mov"));
  EXPECT_EQ(DecodeErrors(dir / "take.mov"), "");
  auto null = Shell("ffmpeg -nostdin -v warning -i " + Quote(dir / "take.mov") + " -map 0 -f null -");
  EXPECT_EQ(null.out, "");
}

// Killed at random moments, a repaired recording keeps what a JPEG one keeps: all but
// the last half second or so of the picture (the journal's cadence), key frames where
// they were, and sound up to where the journal ends.
TEST_F(ToolH264, AKillThenARepairLosesNoMoreThanJpegDoes) {
#ifdef __SANITIZE_ADDRESS__
  constexpr double kLossBound = 0.8;
#else
  constexpr double kLossBound = 0.6;
#endif
  std::srand(unsigned(::getpid()));
  for (int i = 0; i < 5; ++i) {
    const std::string name = "k" + std::to_string(i) + ".mov";
    const double at = 0.5 + 4.5 * (std::rand() / double(RAND_MAX));
    const double elapsed = KillAfter(std::string("-t 0 --size 640x480 ") + kH264, name, at);
    SCOPED_TRACE(name + " killed at " + std::to_string(elapsed) + " s");
    const Outcome r = Tool("--repair " + name);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto p = Probe(dir / name);
    EXPECT_EQ(p["streams.stream.0.codec_name"], "h264");
    EXPECT_EQ(p["streams.stream.1.codec_name"], "aac");
    EXPECT_LE(elapsed - std::stod(p["streams.stream.0.duration"]), kLossBound);
    EXPECT_LE(elapsed - std::stod(p["streams.stream.1.duration"]), kLossBound + 0.1);
    ExpectKeyFramesEveryTwoSeconds(VideoPackets(dir / name));
    EXPECT_EQ(DecodeErrors(dir / name), "");
  }
}

// With the end of its journal lost, the repair finds the H.264 frames in the media by
// their NAL units, each decoded before it is taken, and tells key frames from the
// others by their slices: the same frames as with the whole journal. PCM sound between
// them is found too; AAC, which has no bounds of its own, is lost past the journal.
TEST_F(ToolH264, TheRepairFindsTheFramesAJournalCutShortLost) {
  for (const char* sound : {"--audio-codec pcm", "--audio-codec aac"}) {
    SCOPED_TRACE(sound);
    const fs::path sub = dir.path / (std::string(sound).substr(14));
    fs::create_directories(sub / "whole");
    KillAfter(std::string("-t 0 --size 320x240 --codec h264 --set FrameRate=30 ") + sound,
              sub.filename().string() + "/cut.mov", 3.2);
    // The same recording with its whole journal, beside it, for comparison.
    fs::copy_file(sub / "cut.mov", sub / "whole/cut.mov");
    fs::copy_file(sub / "cut.mov.journal", sub / "whole/cut.mov.journal");
    fs::resize_file(sub / "cut.mov.journal", fs::file_size(sub / "cut.mov.journal") / 3);

    ASSERT_EQ(Tool("--repair " + Quote((sub / "whole/cut.mov").string())).status, 0);
    const Outcome r = Tool("--repair " + Quote((sub / "cut.mov").string()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("video frames found in the media past the journal"), std::string::npos) << r.out;
    const std::vector<Packet> whole = VideoPackets(sub / "whole/cut.mov"), cut = VideoPackets(sub / "cut.mov");
    ASSERT_GE(whole.size(), 60u);
    ASSERT_EQ(cut.size(), whole.size());
    for (size_t i = 0; i < cut.size(); ++i) {
      EXPECT_EQ(cut[i].hash, whole[i].hash) << "frame " << i;
      EXPECT_EQ(cut[i].key, whole[i].key) << "frame " << i;
      EXPECT_NEAR(cut[i].time, whole[i].time, 1.0 / 30 + 1e-3) << "frame " << i;
    }
    auto w = Probe(sub / "whole/cut.mov"), c = Probe(sub / "cut.mov");
    if (std::string(sound).find("pcm") != std::string::npos) {
      EXPECT_EQ(c["streams.stream.1.duration"], w["streams.stream.1.duration"]);
    }
    EXPECT_EQ(DecodeErrors(sub / "cut.mov"), "");
  }
}

// Each segment starts with a key frame and plays alone; the join copies every frame
// as it was encoded.
TEST_F(ToolH264, EverySegmentStartsWithAKeyFrameAndTheJoinCopiesTheFrames) {
  Outcome o = Tool(std::string("--seconds 6 --size 640x480 ") + kH264 + "--segment 64k --record chain.mov");
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<Packet> all;
  int segments = 0;
  for (int i = 1; fs::exists(dir / ("chain-00" + std::to_string(i) + ".mov")); ++i, ++segments) {
    const std::string seg = dir / ("chain-00" + std::to_string(i) + ".mov");
    SCOPED_TRACE(seg);
    const std::vector<Packet> v = VideoPackets(seg);
    ASSERT_FALSE(v.empty());
    EXPECT_TRUE(v.front().key);
    EXPECT_EQ(DecodeErrors(seg), "");
    auto p = Probe(seg);
    EXPECT_NEAR(std::stod(p["streams.stream.0.duration"]), std::stod(p["streams.stream.1.duration"]), 0.1);
    all.insert(all.end(), v.begin(), v.end());
  }
  ASSERT_GE(segments, 3);

  ASSERT_EQ(Tool("--join chain.mov joined.mov").status, 0);
  const std::vector<Packet> joined = VideoPackets(dir / "joined.mov");
  ASSERT_EQ(joined.size(), all.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    EXPECT_EQ(joined[i].hash, all[i].hash) << "frame " << i;
    EXPECT_EQ(joined[i].key, all[i].key) << "frame " << i;
  }
  auto p = Probe(dir / "joined.mov");
  EXPECT_EQ(p["streams.stream.1.codec_name"], "aac");
  EXPECT_NEAR(std::stod(p["streams.stream.0.duration"]), 6.0, 1.0 / 30);
  EXPECT_NEAR(std::stod(p["streams.stream.1.duration"]), 6.0, 1.0 / 30);
  EXPECT_EQ(DecodeErrors(dir / "joined.mov"), "");
}

// A recording in H.264 plays as a camera in turn, decoded: its frames recorded again in
// JPEG, the first of them as ffmpeg decodes the H.264's first.
TEST_F(ToolH264, AnH264RecordingPlaysAsACamera) {
  ASSERT_EQ(Tool(std::string("--seconds 2 --size 320x240 ") + kH264 + "--record take.mov").status, 0);
  const Outcome o = Tool("--device file:take.mov --size 320x240 --set FrameRate=30 --frames 30 --record again.mov");
  ASSERT_EQ(o.status, 0) << o.err;
  auto p = Probe(dir / "again.mov");
  EXPECT_EQ(p["streams.stream.0.codec_name"], "mjpeg");
  EXPECT_GE(std::stoi(p["streams.stream.0.nb_read_frames"]), 30);
  // The first frames, each the clip's first: a loaded machine may drop frames of
  // either run, which puts the later ones apart.
  auto psnr = Shell("ffmpeg -nostdin -hide_banner -i " + Quote(dir / "again.mov") + " -i " + Quote(dir / "take.mov") +
                    " -lavfi '[0:v]select=eq(n\\,0),setpts=0,format=yuv420p[a];[1:v]select=eq(n\\,0),setpts=0,"
                    "format=yuv420p[b];[a][b]psnr' -f null - 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(psnr.out, m, std::regex("average:([0-9.]+)"))) << psnr.out;
  EXPECT_GE(std::stod(m[1]), 40.0);  // another frame of the clip is below 20
}

TEST_F(ToolH264, BadCodecNamesAreRefused) {
  for (const char* args : {"--codec h265", "--codec", "--audio-codec mp3 -o x.mov"}) {
    SCOPED_TRACE(args);
    const Outcome o = Tool(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("codec"), std::string::npos) << o.err;
  }
}

}  // namespace
