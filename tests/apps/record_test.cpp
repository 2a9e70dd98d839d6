// capvox-capture --record, --segment and --repair, run as a person runs them, with
// the movies read back by ffprobe and ffmpeg.
#include "movie/probe.h"
#include "tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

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
  // The tool started with `args` and killed `seconds` after its first frame.
  void Kill(const std::string& args, double seconds) {
    apps_test::Running run(dir.path, args);
    ASSERT_TRUE(run.wait_for("frames ", 10)) << run.err();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    run.signal(SIGKILL);
    run.wait();
  }
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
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

// Packed 4:2:2 movies say their matrix: a reader left to guess takes BT.709 for a
// high-definition picture, and the frames are BT.601.
TEST_F(ToolRecording, PackedYcbcrMoviesSayTheyAreBt601) {
  for (const char* codec : {"yuvs", "2vuy"}) {
    SCOPED_TRACE(codec);
    const std::string movie = std::string(codec) + ".mov";
    Outcome o = Tool("--seconds 0.4 --size 1280x720 --set AudioUsage=0 --set VideoCompressor=" + std::string(codec) +
                     " --record " + movie);
    ASSERT_EQ(o.status, 0) << o.err;
    auto p = Probe(dir / movie);
    ASSERT_EQ(p["status"], "0");
    EXPECT_EQ(p["streams.stream.0.pix_fmt"], codec == std::string("yuvs") ? "yuyv422" : "uyvy422");
    EXPECT_EQ(p["streams.stream.0.width"], "1280");
    EXPECT_EQ(p["streams.stream.0.color_space"], "smpte170m");
    EXPECT_EQ(DecodeErrors(dir / movie), "");
    o = Tool("--repair " + movie);  // the platform's own reader takes it
    EXPECT_NE(o.out.find("needs no repair"), std::string::npos) << o.out << o.err;
  }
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

// SIGINT, SIGTERM and SIGHUP end a recording as Stop does: the movie is finished and
// plays whole, and no journal is left.
TEST_F(ToolRecording, SignalsFinishTheMovie) {
  const struct {
    int sig, status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 0}, {SIGHUP, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    const std::string name = "sig" + std::to_string(c.sig) + ".mov";
    apps_test::Running run(dir.path, "-t 0 -s 160x120 --sound -o " + name);
    ASSERT_TRUE(run.wait_for("frames ", 10)) << run.err();  // the first status line, a second in
    run.signal(c.sig);
    const Outcome o = run.wait();
    EXPECT_EQ(o.status, c.status) << o.err;
    auto p = Probe(dir / name);
    ASSERT_EQ(p["status"], "0");
    EXPECT_GE(Recorded(o.out), 10) << o.out;
    EXPECT_EQ(std::stol(p["streams.stream.0.nb_read_frames"]), Recorded(o.out));
    EXPECT_EQ(p["streams.stream.1.codec_name"], "pcm_s16le");
    EXPECT_EQ(DecodeErrors(dir / name), "");
    EXPECT_FALSE(fs::exists(dir / (name + ".journal")));
  }
}

// A second Ctrl-C while the first is being handled abandons at once: the recording
// is left as a kill leaves it, and the tool says how to repair it.
TEST_F(ToolRecording, ASecondInterruptAbandonsARepairableRecording) {
  // The two signals race the tool's stop, which may win; a few tries settle it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = "cut" + std::to_string(attempt) + ".mov";
    apps_test::Running run(dir.path, "-t 0 -s 160x120 -o " + name);
    ASSERT_TRUE(run.wait_for("frames ", 10)) << run.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    run.signal(SIGINT);
    const Outcome o = run.wait();
    EXPECT_EQ(o.status, 130) << o.err;
    if (!fs::exists(dir / (name + ".journal"))) continue;
    EXPECT_NE(o.err.find("abandoned; capvox-capture --repair " + name + " recovers the recording"),
              std::string::npos)
        << o.err;
    const Outcome r = Tool("--repair " + name);
    ASSERT_EQ(r.status, 0) << r.err;
    auto p = Probe(dir / name);
    ASSERT_EQ(p["status"], "0");
    EXPECT_GE(std::stol(p["streams.stream.0.nb_read_frames"]), 10);
    return;
  }
  ADD_FAILURE() << "the tool always stopped before the second interrupt";
}

// A closed pipe fails the tool's writes instead of killing it.
TEST_F(ToolRecording, AClosedPipeDoesNotKillTheTool) {
  const std::string cmd = "cd " + apps_test::ShellWord(dir.path.string()) + " && '" CAPVOX_CAPTURE_TOOL
                          "' --frames 3 -s 160x120 -o piped.mov 2>/dev/null | true; exit ${PIPESTATUS[0]}";
  const int raw = std::system(("bash -c " + apps_test::ShellWord(cmd)).c_str());
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0);
  auto p = Probe(dir / "piped.mov");
  ASSERT_EQ(p["status"], "0");
  EXPECT_EQ(p["streams.stream.0.nb_read_frames"], "3");
}

// A movie or segment that exists is kept unless -y is given.
TEST_F(ToolRecording, ExistingMoviesAndSegmentsAreKept) {
  for (const char* name : {"old.mov", "take-002.mov"}) std::ofstream(dir / name) << "keep";
  for (const char* args : {"-o old.mov", "-o take.mov --segment 64k"}) {
    SCOPED_TRACE(args);
    const Outcome o = Tool(std::string("--frames 2 -s 160x120 ") + args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(" exists; -y (--overwrite) replaces it"), std::string::npos) << o.err;
  }
  EXPECT_EQ(apps_test::Slurp(dir / "old.mov"), "keep");
  EXPECT_EQ(apps_test::Slurp(dir / "take-002.mov"), "keep");
  EXPECT_FALSE(fs::exists(dir / "take.mov"));
  const Outcome o = Tool("--frames 2 -s 160x120 -y -o old.mov");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Probe(dir / "old.mov")["streams.stream.0.nb_read_frames"], "2");
}

// A clip with a damaged frame: the frame is skipped and counted, the recording goes
// on to the end, and the summary says what the movie holds.
TEST_F(ToolRecording, ADamagedFrameOfAClipIsSkippedAndTheRecordingGoesOn) {
  const fs::path clip = dir / "clip.mjpeg";
  const std::string make = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 10 -c:v mjpeg "
                           "-f mjpeg " + apps_test::ShellWord(clip.string()) + " -y </dev/null";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "ffmpeg could not make a clip";
  // Frame 4 loses its last 300 bytes (its end marker with them).
  std::string bytes = apps_test::Slurp(clip);
  std::vector<size_t> starts;
  for (size_t at = bytes.find("\xFF\xD8"); at != std::string::npos; at = bytes.find("\xFF\xD8", at + 2))
    starts.push_back(at);
  ASSERT_EQ(starts.size(), 10u);
  bytes.erase(starts[4] - 300, 300);
  std::ofstream(clip, std::ios::binary | std::ios::trunc) << bytes;

  const Outcome o = Tool("--device file:clip.mjpeg -s 160x120 -t 1.5 -o rec.mov");
  ASSERT_EQ(o.status, 0) << o.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.out, m, std::regex("recorded (\\d+) frames with sound to rec.mov; (\\d+) damaged "
                                                     "frames? of the source skipped\n")))
      << o.out;
  EXPECT_GE(std::stol(m[1]), 12);  // past the damaged frame and round the loop
  EXPECT_GE(std::stol(m[2]), 1);
  auto p = Probe(dir / "rec.mov");
  ASSERT_EQ(p["status"], "0");
  EXPECT_EQ(p["streams.stream.0.nb_read_frames"], m[1].str());
  EXPECT_EQ(DecodeErrors(dir / "rec.mov"), "");

  // A FIFO is refused at once rather than waited on.
  ASSERT_EQ(mkfifo((dir / "fifo.mjpeg").c_str(), 0600), 0);
  const Outcome fifo = Tool("--device file:fifo.mjpeg --frames 1");
  EXPECT_EQ(fifo.status, 1);
  EXPECT_NE(fifo.err.find("fifo.mjpeg: not a regular file"), std::string::npos) << fifo.err;
}

// Recordings, segments, clips, snapshots and settings take any name the file system
// takes: UTF-8 beyond Mac Roman, and names up to its 255 bytes.
TEST_F(ToolRecording, AnyNameTheFileSystemTakes) {
  std::string longest;
  for (int i = 0; i < 125; ++i) longest += "é";  // 250 bytes
  const std::string movie = longest + ".mov", picture = "日本 " + longest.substr(0, 200) + ".png";
  ASSERT_LE(movie.size(), 255u);
  Outcome o = Tool("--frames 4 -s 160x120 -o " + apps_test::ShellWord(movie) + " --snapshot " +
                   apps_test::ShellWord(picture) + " --save-settings " + apps_test::ShellWord("ü" + longest.substr(0, 240) + ".set"));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Probe(dir / movie)["streams.stream.0.nb_read_frames"], "4");
  EXPECT_TRUE(fs::exists(dir / picture));
  EXPECT_GT(fs::file_size(dir / ("ü" + longest.substr(0, 240) + ".set")), 0u);

  o = Tool("--frames 4 -s 160x120 -o 日本.mov --segment 64k");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::exists(dir / "日本-001.mov"));
  auto chain = Probe(dir / "日本.mov", true);
  EXPECT_EQ(VideoFrames(chain), 4);

  // A clip whose name Mac Roman cannot spell plays, recorded to a movie so named too.
  fs::copy_file(dir / movie, dir / "日本 ü.mov");
  o = Tool("--device 'file:日本 ü.mov' --frames 3 -s 160x120 -o 'clip 日本.mov'");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Probe(dir / "clip 日本.mov")["streams.stream.0.nb_read_frames"], "3");
}

// A repair never makes things worse: a live recording is refused, a journal with a
// damaged byte keeps what its intact records describe, and a journal whose media are
// gone stays, with the files as they were.
TEST_F(ToolRecording, RepairRefusesALiveRecordingAndSkipsDamagedRecords) {
  {
    apps_test::Running live(dir.path, "-t 0 -s 160x120 -o live.mov");
    ASSERT_TRUE(live.wait_for("frames ", 10)) << live.err();
    const Outcome r = Tool("--repair live.mov");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("it is being recorded now"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "live.mov.journal"));
    live.signal(SIGTERM);
    EXPECT_EQ(live.wait().status, 0);
    EXPECT_GE(std::stol(Probe(dir / "live.mov")["streams.stream.0.nb_read_frames"]), 10);
  }
  // Killed two seconds in; then one byte of the journal changed in its middle.
  {
    apps_test::Running cut(dir.path, "-t 0 -s 160x120 -o cut.mov");
    ASSERT_TRUE(cut.wait_for("frames ", 10)) << cut.err();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cut.signal(SIGKILL);
    cut.wait();
  }
  const fs::path journal = dir / "cut.mov.journal";
  ASSERT_TRUE(fs::exists(journal));
  std::string j = apps_test::Slurp(journal);
  j[j.size() / 2] = char(j[j.size() / 2] ^ 0x5A);
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << j;
  const Outcome r = Tool("--repair cut.mov");
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("(\\d+) video frames"))) << r.out;
  EXPECT_GE(std::stol(m[1]), 20);  // two seconds at 15 a second, less the damaged record and the tail
  auto p = Probe(dir / "cut.mov");
  ASSERT_EQ(p["status"], "0");
  EXPECT_EQ(p["streams.stream.0.nb_read_frames"], m[1].str());
  EXPECT_FALSE(fs::exists(journal));

  // Media gone (the movie file cut back to its header): nothing is written, the
  // journal stays.
  {
    apps_test::Running gone(dir.path, "-t 0 -s 160x120 -o gone.mov");
    ASSERT_TRUE(gone.wait_for("frames ", 10)) << gone.err();
    gone.signal(SIGKILL);
    gone.wait();
  }
  fs::resize_file(dir / "gone.mov", 64);
  const std::string before = apps_test::Slurp(dir / "gone.mov");
  const Outcome none = Tool("--repair gone.mov");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("nor its media hold a whole frame or sound"), std::string::npos) << none.err;
  EXPECT_EQ(apps_test::Slurp(dir / "gone.mov"), before);
  EXPECT_TRUE(fs::exists(dir / "gone.mov.journal"));
}

// The journal's records: type, where the record starts and its payload's length.
struct JournalRecord {
  uint32_t type;
  size_t at, length;
};
uint32_t Be32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(b[at + i]);
  return v;
}
std::vector<JournalRecord> Records(const std::string& j) {
  std::vector<JournalRecord> out;
  for (size_t at = 8; at + 12 <= j.size();) {
    const uint32_t length = Be32(j, at + 4);
    if (length > j.size() - at - 12) break;
    out.push_back({Be32(j, at), at, length});
    at += 12 + length;
  }
  return out;
}
long Count(const std::string& out, const std::string& what) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("(\\d+) " + what)) ? std::stol(m[1]) : -1;
}
double Duration(std::map<std::string, std::string>& p, const std::string& type) {
  for (int i = 0; p.count("streams.stream." + std::to_string(i) + ".codec_type"); ++i)
    if (p["streams.stream." + std::to_string(i) + ".codec_type"] == type)
      return std::stod(p["streams.stream." + std::to_string(i) + ".duration"]);
  return -1;
}

// Media the journal does not describe are salvaged from the files: frames and sound
// past its intact records, timed at the recording's rate while the journal gives it,
// and a repair that cannot read all of them says so, fails and keeps the journal.
TEST_F(ToolRecording, RepairSalvagesTheMediaPastTheJournal) {
  Kill("-t 0 -s 160x120 --sound -o k.mov", 1.6);
  Kill("-t 0 -s 160x120 --set AudioUsage=0 -o v.mov", 1.2);  // video alone
  const std::string movie = apps_test::Slurp(dir / "k.mov"), journal = apps_test::Slurp(dir / "k.mov.journal");
  const std::string vMovie = apps_test::Slurp(dir / "v.mov"), vJournal = apps_test::Slurp(dir / "v.mov.journal");
  const auto records = Records(journal);
  ASSERT_GT(records.size(), 10u);
  // The journal with only the records `keep` takes.
  auto only = [&](const std::string& j, const std::function<bool(const JournalRecord&)>& keep) {
    std::string out = j.substr(0, 8);
    for (const JournalRecord& r : Records(j))
      if (keep(r)) out += j.substr(r.at, 12 + r.length);
    return out;
  };

  // As the kill left it: every whole frame and all the sound, exit 0.
  const Outcome full = Tool("--repair k.mov");
  ASSERT_EQ(full.status, 0) << full.err;
  const long video = Count(full.out, "video frames"), sound = Count(full.out, "sound frames");
  auto p = Probe(dir / "k.mov");
  ASSERT_EQ(p["status"], "0");
  EXPECT_EQ(VideoFrames(p), video);
  EXPECT_NEAR(Duration(p, "audio"), Duration(p, "video"), 0.25);
  EXPECT_EQ(DecodeErrors(dir / "k.mov"), "");
  EXPECT_GE(video, 20);

  // Each journal below loses records; the media are those the kill left.
  // Payloads: a track is (index, file, media, ...), a sample (track, u64 offset, size, ...).
  uint32_t videoTrack = UINT32_MAX;
  size_t soundTrack = 0, lastVideo = 0;
  long journaled = 0;  // video samples
  for (const JournalRecord& r : records) {
    if (r.type == 2 && Be32(journal, r.at + 16) == 0x76696465) videoTrack = Be32(journal, r.at + 8);  // "vide"
    if (r.type == 2 && Be32(journal, r.at + 16) == 0x736F756E) soundTrack = r.at;                      // "soun"
    if (r.type == 3 && Be32(journal, r.at + 8) == videoTrack) lastVideo = r.at, ++journaled;
  }
  ASSERT_GT(soundTrack, 0u);
  std::string damagedSound = journal;
  damagedSound[soundTrack + 20] ^= 0x40;
  struct Case {
    const char* what;
    std::string journal;
    const char* rate;  // what the output says of the rate of the salvaged video
  } cases[] = {
      {"no track or sample record intact", only(journal, [](const JournalRecord& r) { return r.type == 1 || r.type == 4; }),
       "the recording's rate"},
      {"the sound track's record damaged", damagedSound, ""},
      {"the journal cut in half", journal.substr(0, journal.size() / 2), "the recording's rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put("k.mov", movie);
    Put("k.mov.journal", c.journal);
    const Outcome r = Tool("--repair k.mov");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "video frames"), video) << r.out;
    EXPECT_EQ(Count(r.out, "sound frames"), sound) << r.out;
    EXPECT_NE(r.out.find(c.rate), std::string::npos) << r.out;
    auto q = Probe(dir / "k.mov");
    EXPECT_EQ(q["status"], "0");
    EXPECT_NEAR(Duration(q, "audio"), Duration(q, "video"), 0.25);
    EXPECT_NEAR(Duration(q, "video"), Duration(p, "video"), 0.07);
  }

  // A frame past the journal damaged: what comes before it is kept and plays, the
  // repair fails and the journal stays as it was, also on a second try.
  const std::string half = journal.substr(0, journal.size() / 2);
  std::string damaged = movie;
  const size_t frame = movie.find("\xFF\xD8\xFF", size_t(movie.size() * 3 / 4));
  ASSERT_NE(frame, std::string::npos);
  for (size_t i = 0; i < 16; ++i) damaged[frame + 200 + i] = 0;
  Put("k.mov", damaged);
  Put("k.mov.journal", half);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Outcome r = Tool("--repair k.mov");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("repaired k.mov in part"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("could not be read as frames or sound; the journal is kept"), std::string::npos) << r.err;
    EXPECT_LT(Count(r.out, "video frames"), video);
    EXPECT_EQ(apps_test::Slurp(dir / "k.mov.journal"), half);
    auto q = Probe(dir / "k.mov");
    EXPECT_EQ(q["status"], "0");
    EXPECT_EQ(VideoFrames(q), Count(r.out, "video frames"));
  }

  // The movie cut inside the journal's last frame: that frame is left out, and said so.
  ASSERT_GT(lastVideo, 0u);
  Put("k.mov", movie.substr(0, Be32(journal, lastVideo + 16) + Be32(journal, lastVideo + 20) / 2));
  Put("k.mov.journal", journal);
  const Outcome cut = Tool("--repair k.mov");
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_EQ(Count(cut.out, "video frames"), journaled - 1) << cut.out;
  EXPECT_NE(cut.out.find("(a sample cut short, or never written) are left out"), std::string::npos) << cut.out;

  // Cut before its first journal record (a journal of its header alone): the frames
  // are all found, at the default rate.
  Put("v.mov.journal", vJournal);
  const Outcome vFull = Tool("--repair v.mov");
  ASSERT_EQ(vFull.status, 0) << vFull.err;
  Put("v.mov", vMovie);
  Put("v.mov.journal", vJournal.substr(0, 8));
  const Outcome vCut = Tool("--repair v.mov");
  ASSERT_EQ(vCut.status, 0) << vCut.err;
  EXPECT_EQ(Count(vCut.out, "video frames"), Count(vFull.out, "video frames"));
  EXPECT_NE(vCut.out.find("timed at 30 a second (the default: the journal lost the recording's rate)"),
            std::string::npos)
      << vCut.out;
  EXPECT_EQ(DecodeErrors(dir / "v.mov"), "");

  // Frames of another compressor than JPEG cannot be told from the sound between
  // them: past the journal nothing is guessed, and the repair says it is in part.
  Kill("-t 0 -s 80x60 --set 'VideoCompressor=raw ' -o raw.mov", 1.2);
  const std::string rawJournal = apps_test::Slurp(dir / "raw.mov.journal");
  Put("raw.mov.journal", rawJournal.substr(0, rawJournal.size() / 2));  // so that media lie past it
  const Outcome raw = Tool("--repair raw.mov");
  EXPECT_EQ(raw.status, 1) << raw.out << raw.err;
  EXPECT_EQ(raw.out.find("found in the media"), std::string::npos) << raw.out;
  EXPECT_NE(raw.err.find("could not be read as frames or sound; the journal is kept"), std::string::npos) << raw.err;
  EXPECT_EQ(Probe(dir / "raw.mov")["status"], "0");
}

// A chain killed in its third segment: after the repair each segment plays on its own
// (the cut one too), together holding every frame, and the chain joins.
TEST_F(ToolRecording, ARepairedChainPlaysSegmentBySegment) {
  {
    apps_test::Running run(dir.path, "-t 0 -s 160x120 --segment 128k -o take.mov");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir / "take-003.mov") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.signal(SIGKILL);
    run.wait();
  }
  ASSERT_TRUE(fs::exists(dir / "take-003.mov"));
  const Outcome r = Tool("--repair take.mov");
  ASSERT_EQ(r.status, 0) << r.err;
  long frames = 0;
  for (const char* segment : {"take-001.mov", "take-002.mov", "take-003.mov"}) {
    SCOPED_TRACE(segment);
    auto p = Probe(dir / segment);
    ASSERT_EQ(p["status"], "0");
    frames += VideoFrames(p);
    EXPECT_EQ(DecodeErrors(dir / segment), "");
  }
  EXPECT_EQ(frames, Count(r.out, "video frames")) << r.out;
  const Outcome join = Tool("--join take.mov joined.mov");
  ASSERT_EQ(join.status, 0) << join.err;
  auto p = Probe(dir / "joined.mov");
  EXPECT_EQ(VideoFrames(p), frames);
}

// What a kill loses: killed at 20 moments between 0.2 and 6 s into a recording, the
// repaired movie lacks at most 0.6 s of what was recorded.
// Syncs come every 0.4 s; the rest of the bound is the kill's own timing. A
// sanitized build, several times slower, takes longer to reach each sync point.
#ifdef __SANITIZE_ADDRESS__
constexpr double kLossBound = 0.8;
#else
constexpr double kLossBound = 0.6;
#endif

TEST_F(ToolRecording, AKillLosesAtMostAboutHalfASecond) {
  std::srand(unsigned(::getpid()));
  double worst = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "k" + std::to_string(i) + ".mov";
    const double at = 0.2 + 5.8 * (std::rand() / double(RAND_MAX));
    apps_test::Running run(dir.path, "-t 0 -s 160x120 -o " + name);
    // The journal appears when the recording starts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!fs::exists(dir / (name + ".journal")) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    run.signal(SIGKILL);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.wait();
    const Outcome r = Tool("--repair " + name);
    double kept = 0;
    if (r.status == 0) {
      // The time the movie covers: a build too slow for the camera drops frames, but
      // the frames it keeps still sit at their capture times.
      auto p = Probe(dir / name);
      kept = std::stod(p["streams.stream.0.duration"]);
    }
    const double lost = elapsed - kept;
    std::printf("kill at %.2f s: %.2f s kept, %.2f s lost\n", elapsed, kept, lost);
    worst = std::max(worst, lost);
    EXPECT_LE(lost, kLossBound) << name << " killed at " << elapsed << " s: " << r.out << r.err;
  }
  std::printf("worst loss %.2f s\n", worst);
}

// Where each medium of a movie ends, in seconds from its start.
double End(std::map<std::string, std::string>& p, const std::string& type) {
  for (int i = 0; p.count("streams.stream." + std::to_string(i) + ".codec_type"); ++i) {
    const std::string s = "streams.stream." + std::to_string(i) + ".";
    if (p[s + "codec_type"] == type) return std::stod(p[s + "start_time"]) + std::stod(p[s + "duration"]);
  }
  return -1;
}

// Recordings killed, then their journal lost, cut short, damaged in its header, or
// renamed with the movie: a movie that does not play is repaired from what is left,
// past sound whose format went with the journal; one that plays needs no repair.
TEST_F(ToolRecording, RepairWithoutAWholeJournal) {
  Kill("-t 0 -s 160x120 --set AudioUsage=0 -o v.mov", 1.5);
  Kill("-t 0 -s 160x120 -o k.mov", 2);
  const std::string vMovie = apps_test::Slurp(dir / "v.mov"), vJournal = apps_test::Slurp(dir / "v.mov.journal");
  const std::string movie = apps_test::Slurp(dir / "k.mov"), journal = apps_test::Slurp(dir / "k.mov.journal");
  // What the whole journal gives.
  Outcome r = Tool("--repair v.mov");
  ASSERT_EQ(r.status, 0) << r.err;
  const long vFrames = Count(r.out, "video frames");
  r = Tool("--repair k.mov");
  ASSERT_EQ(r.status, 0) << r.err;
  const long frames = Count(r.out, "video frames"), sound = Count(r.out, "sound frames");
  ASSERT_GE(frames, 20);

  std::string badHeader = journal;
  for (int i = 0; i < 8; ++i) badHeader[size_t(i)] = char(~badHeader[size_t(i)]);
  struct Case {
    const char* what;
    std::string name, movie;
    const std::string* journal;  // null: none
    int status;
    long video, sound;  // -1: not checked
    const char* says;
  } cases[] = {
      {"video alone, no journal", "v.mov", vMovie, nullptr, 0, vFrames, 0, "from its media alone"},
      {"video alone, no journal, cut in its last frame", "v.mov", vMovie.substr(0, vMovie.size() - 100), nullptr, 0,
       vFrames - 1, 0, "(a sample cut short, or never written) are left out"},
      {"with sound, no journal: the sound's format is lost", "k.mov", movie, nullptr, 1, frames, 0,
       "sound between the frames are left out (its format was in the journal, which is gone)"},
      {"the journal cut to its first 100 bytes", "k.mov", movie, nullptr, 1, frames, 0,
       "sound between the frames are left out (its format was in the part of the journal that is lost)"},
      {"the journal's header damaged", "k.mov", movie, &badHeader, 0, frames, sound, "the journal's header was damaged"},
      {"renamed with its journal", "r.mov", movie, &journal, 0, frames, sound, "from the journal it was renamed with"},
  };
  const std::string cut100 = journal.substr(0, 100);
  cases[3].journal = &cut100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / (c.name + ".journal"));
    Put(c.name, c.movie);
    if (c.journal) Put(c.name + ".journal", *c.journal);
    r = Tool("--repair " + c.name);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "video frames"), c.video) << r.out;
    EXPECT_EQ(Count(r.out, "sound frames"), c.sound) << r.out;
    auto p = Probe(dir / c.name);
    ASSERT_EQ(p["status"], "0");
    EXPECT_EQ(VideoFrames(p), c.video);
    EXPECT_EQ(DecodeErrors(dir / c.name), "");
    // Once it plays, with no journal left, there is nothing to do.
    if (c.status == 0) {
      EXPECT_FALSE(fs::exists(dir / (c.name + ".journal")));
      EXPECT_NE(Tool("--repair " + c.name).out.find("needs no repair (it plays"), std::string::npos);
    }
  }

  // Another movie's journal: named, and nothing is changed.
  Put("k.mov", movie);
  Put("k.mov.journal", vJournal);
  r = Tool("--repair k.mov");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the journal beside it is that of a recording named v.mov"), std::string::npos) << r.err;
  EXPECT_TRUE(apps_test::Slurp(dir / "k.mov") == movie);
  EXPECT_TRUE(apps_test::Slurp(dir / "k.mov.journal") == vJournal);
}

// A finished recording whose journal came back (a power cut soon after the end, before
// its removal reached the disk): the repair leaves the movie as it is.
TEST_F(ToolRecording, ARepairOfAFinishedMovieChangesNothing) {
  for (const char* args : {"-t 1.5 -s 160x120 -o f.mov", "-t 1.5 -s 160x120 -o f.mov --segment 64k"}) {
    SCOPED_TRACE(args);
    fs::remove(dir / "kept");
    {
      apps_test::Running run(dir.path, std::string(args) + " -y");
      // A second name for the journal keeps what it held when the recording removed it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!fs::exists(dir / "f.mov.journal") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      fs::create_hard_link(dir / "f.mov.journal", dir / "kept");
      ASSERT_EQ(run.wait().status, 0);
    }
    ASSERT_FALSE(fs::exists(dir / "f.mov.journal"));
    fs::rename(dir / "kept", dir / "f.mov.journal");
    const std::string before = apps_test::Slurp(dir / "f.mov");
    const Outcome r = Tool("--repair f.mov");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("f.mov needs no repair: it was finished"), std::string::npos) << r.out;
    EXPECT_TRUE(apps_test::Slurp(dir / "f.mov") == before);
    EXPECT_FALSE(fs::exists(dir / "f.mov.journal"));
  }
}

// A power cut keeps what the last sync made safe: the media as far as the movie's
// media atom then said, and the journal as it was. Each sync holds the sound up to the
// picture's time, even with sound taken in blocks of two seconds, so the repaired
// movie's tracks end together, within about half a second of the cut.
TEST_F(ToolRecording, EachSyncHoldsTheSoundUpToThePicture) {
  std::srand(unsigned(::getpid()));
  for (int i = 0; i < 6; ++i) {
    const std::string name = "s" + std::to_string(i) + ".mov";
    const double at = 0.8 + 3.0 * (std::rand() / double(RAND_MAX));
    apps_test::Running run(dir.path, "-t 0 -s 160x120 --set SoundRecordChunkSize=2 -o " + name);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!fs::exists(dir / (name + ".journal")) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    run.signal(SIGKILL);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.wait();
    // The media atom's 64-bit size, after the file type atom, says where the synced media end.
    std::string bytes = apps_test::Slurp(dir / name);
    const size_t mdat = Be32(bytes, 0);
    const uint64_t synced = mdat + (uint64_t(Be32(bytes, mdat + 8)) << 32 | Be32(bytes, mdat + 12));
    ASSERT_LE(synced, bytes.size());
    fs::resize_file(dir / name, synced);
    const Outcome r = Tool("--repair " + name);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto p = Probe(dir / name);
    const double video = End(p, "video"), audio = End(p, "audio");
    std::printf("cut at %.2f s: video to %.2f s, sound to %.2f s\n", elapsed, video, audio);
    EXPECT_NEAR(audio, video, 0.15) << name;
    EXPECT_GE(std::min(audio, video), elapsed - kLossBound) << name;
  }
}

}  // namespace

namespace {

// The JPEGs of a movie's or a clip's video as stored, in order, and their times.
std::vector<std::string> Samples(const fs::path& movie, const fs::path& work) {
  fs::create_directories(work);
  movie_test::Shell("ffmpeg -nostdin -v error -i " + movie_test::Quote(movie.string()) +
                    " -map 0:v -c copy -fps_mode passthrough -f image2 " + movie_test::Quote((work / "%05d.jpg").string()));
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(work)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(apps_test::Slurp(f));
  return out;
}
// What the tool said it lost: "N damaged frames of the source skipped", "N frames
// dropped by the camera"; 0 when it says nothing.
long Said(const std::string& out, const std::string& what) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("; (\\d+) " + what)) ? std::stol(m[1]) : 0;
}
// The frame slots (times in frames of `fps` from the run's start) a movie's video
// holds; empty if one is off its slot by more than 2 ms.
std::vector<long> Slots(const std::vector<double>& times, double fps) {
  std::vector<long> slots;
  for (double t : times) {
    const double at = t * fps;
    if (std::abs(at - std::round(at)) * 1000 / fps > 2) return {};
    slots.push_back(std::lround(at));
  }
  return slots;
}
std::vector<double> PacketTimes(const fs::path& movie, const char* stream) {
  std::istringstream in(movie_test::Shell(std::string("ffprobe -v error -select_streams ") + stream +
                                          " -show_entries packet=pts_time -of csv=p=0 " +
                                          movie_test::Quote(movie.string()), false).out);
  std::vector<double> t;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) t.push_back(std::stod(line));
  return t;
}

}  // namespace

// A 640x360 clip of 30 frames a second recorded at the defaults: a movie of its own
// size and rate whose sample at N / 30 s is the clip's frame N byte for byte; the
// listing names its mode. A clip cut inside its last frame, and one with a frame
// lacking its frame header (SOF), record the whole run with its sound: the first
// loops over its whole frames and says so once, the second skips that frame alone.
// A paced clip is a camera: it keeps 4 frames for a late tool and drops, and counts,
// what a longer stall leaves behind, as a busy machine may. Every slot of the run is
// then either in the movie with its own frame or among those said to be lost.
TEST_F(ToolRecording, AClipAtItsOwnSizeAndRateFrameForFrameAndDamagedOnesToTheEnd) {
  ASSERT_EQ(movie_test::Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x360:rate=30 -frames:v 45 "
                              "-c:v mjpeg -q:v 3 " + movie_test::Quote(dir.path / "c360.avi")).status, 0);
  Outcome o = Tool("--device file:c360.avi --list-formats");
  EXPECT_EQ(o.out, "c360.avi has one mode: MJPG 640x360 at 30 fps\n") << o.err;

  o = Tool("--device file:c360.avi --seconds 2 --record m.mov");
  ASSERT_EQ(o.status, 0) << o.err;
  auto p = Probe(dir / "m.mov");
  EXPECT_EQ(p["streams.stream.0.width"], "640");
  EXPECT_EQ(p["streams.stream.0.height"], "360");
  const auto clip = Samples(dir.path / "c360.avi", dir.path / "clip");
  const auto movie = Samples(dir.path / "m.mov", dir.path / "movie");
  ASSERT_EQ(clip.size(), 45u);
  const auto times = PacketTimes(dir.path / "m.mov", "v");
  ASSERT_EQ(times.size(), movie.size());
  const auto slots = Slots(times, 30);
  ASSERT_EQ(slots.size(), movie.size()) << "a sample off the 30 fps grid";
  for (size_t k = 0; k < movie.size(); ++k)
    EXPECT_TRUE(movie[k] == clip[size_t(slots[k]) % clip.size()]) << "sample " << k << " at slot " << slots[k];
  // The run's 2 s are 60 slots, each in the movie or said dropped. A stall of the
  // tool costs frames, never a quarter of them: half a second in two would be the
  // pacing gone rather than the machine busy.
  const long dropped = Said(o.out, "frames? dropped by the camera");
  EXPECT_EQ(long(movie.size()) + dropped, 60) << o.out;
  EXPECT_GE(movie.size(), 45u) << o.out;

  // Frame 10 without its SOF; the same clip cut inside frame 40.
  std::string bytes = apps_test::Slurp(dir.path / "c360.avi");
  size_t at = 0;
  for (int k = 0; k < 10; ++k) at = bytes.find("\xFF\xD8\xFF", at + 1);
  const size_t sof = bytes.find("\xFF\xC0", at);
  ASSERT_NE(sof, std::string::npos);
  bytes[sof + 1] = char(0xFE);
  std::ofstream(dir.path / "nosof.avi", std::ios::binary) << bytes;
  for (int k = 10; k < 40; ++k) at = bytes.find("\xFF\xD8\xFF", at + 1);
  std::ofstream(dir.path / "cut.avi", std::ios::binary) << bytes.substr(0, at + 2000);
  // The bad frame once a loop: of 45 frames, and of the 39 whole ones.
  for (auto [file, bad] : {std::pair{"nosof.avi", "2"}, std::pair{"cut.avi", "3"}}) {
    SCOPED_TRACE(file);
    o = Tool(std::string("--device file:") + file + " --seconds 3 -y --record d.mov");
    ASSERT_EQ(o.status, 0) << o.err;
    p = Probe(dir / "d.mov");
    EXPECT_NEAR(std::stod(p["streams.stream.0.duration"]), 3, 0.1) << o.out;
    EXPECT_NEAR(std::stod(p["streams.stream.1.duration"]), 3, 0.1) << o.out;
    // Frames dropped after a stall are not read, the bad one among them: it is then
    // not counted damaged. Both together are every slot of the 3 s the movie lacks.
    const long damaged = Said(o.out, "damaged frames? of the source skipped");
    const long lost = Said(o.out, "frames? dropped by the camera");
    if (lost == 0) {
      EXPECT_NE(o.out.find(std::string("; ") + bad + " damaged frames of the source skipped"), std::string::npos)
          << o.out;
    } else {
      EXPECT_LE(damaged, std::stol(bad)) << o.out;
      EXPECT_GE(damaged + lost, std::stol(bad)) << o.out;
    }
    const auto gaps = Slots(PacketTimes(dir.path / "d.mov", "v"), 30);
    ASSERT_FALSE(gaps.empty()) << "a sample off the 30 fps grid";
    EXPECT_EQ(long(gaps.size()) + damaged + lost, 90) << o.out;
    const size_t said = o.err.find("its last frame is cut short");
    EXPECT_EQ(said != std::string::npos, std::string(file) == "cut.avi") << o.err;
    if (said != std::string::npos) {
      EXPECT_EQ(o.err.find("its last frame is cut short", said + 1), std::string::npos);
    }
  }
}

namespace {

// The first picture of a movie, or a picture file, as ffmpeg decodes it: `planes`
// "rgb24" gives 3 bytes a pixel, "y" the luma plane as coded (a JPEG's full range, an
// H.264 stream's limited one).
std::string Decoded(const fs::path& file, const char* planes) {
  const std::string how = std::string(planes) == "y" ? "-vf extractplanes=y " : "-pix_fmt rgb24 ";
  return movie_test::Shell("ffmpeg -nostdin -v error -i " + movie_test::Quote(file.string()) + " -frames:v 1 " + how +
                               "-f rawvideo -",
                           false)
      .out;
}

// The largest and smallest sample of rows [top, bottom) and columns [left, right) of
// a picture `width` pixels wide with `bytes` samples a pixel.
std::pair<int, int> Span(const std::string& pic, int width, int bytes, int top, int bottom, int left, int right) {
  int lo = 255, hi = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left * bytes; x < right * bytes; ++x) {
      const int v = uint8_t(pic[size_t(y) * width * bytes + x]);
      lo = std::min(lo, v), hi = std::max(hi, v);
    }
  return {lo, hi};
}

}  // namespace

// A size of another shape than the picture's keeps its aspect at the defaults: a 16:9
// clip at 640x480 is 640x360 between black bars above and below, in the snapshot and
// in the movie (JPEG or H.264) alike; the synthetic camera's 4:3 picture at 640x360 has
// them at the sides. --fit crop and --fit stretch fill the whole size.
TEST_F(ToolRecording, ASizeOfAnotherShapeKeepsThePicturesAspect) {
  ASSERT_EQ(movie_test::Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x360:rate=30 -frames:v 30 "
                              "-c:v mjpeg -q:v 3 " + movie_test::Quote(dir.path / "c360.avi")).status, 0);
  Outcome o = Tool("--device file:c360.avi --size 640x480 --seconds 1 --record bars.mov --snapshot bars.png");
  ASSERT_EQ(o.status, 0) << o.err;
  // The snapshot is of the frames the recording's JPEGs decode to: black but for the
  // codec's ringing near the picture.
  std::string png = Decoded(dir / "bars.png", "rgb24");
  ASSERT_EQ(png.size(), 640u * 480 * 3);
  EXPECT_LE(Span(png, 640, 3, 0, 48, 0, 640).second, 8);
  EXPECT_LE(Span(png, 640, 3, 432, 480, 0, 640).second, 8);
  EXPECT_GT(Span(png, 640, 3, 60, 61, 0, 640).second, 100);  // the picture's first row and last
  EXPECT_GT(Span(png, 640, 3, 419, 420, 0, 640).second, 100);
  auto p = Probe(dir / "bars.mov");
  EXPECT_EQ(p["streams.stream.0.width"], "640");
  EXPECT_EQ(p["streams.stream.0.height"], "480");
  EXPECT_EQ(DecodeErrors(dir / "bars.mov"), "");
  // The bars as far as the JPEG's blocks that hold only bars (16 rows a block).
  std::string y = Decoded(dir / "bars.mov", "y");
  ASSERT_EQ(y.size(), 640u * 480);
  EXPECT_LE(Span(y, 640, 1, 0, 48, 0, 640).second, 2);
  EXPECT_LE(Span(y, 640, 1, 432, 480, 0, 640).second, 2);

  // Black in each codec's range: H.264 here is full range, packed 4:2:2 limited (16).
  for (auto [codec, black] : {std::pair{"h264", 0}, std::pair{"2vuy", 16}}) {
    SCOPED_TRACE(codec);
    o = Tool(std::string("--device file:c360.avi --size 640x480 --seconds 1 -y --record coded.mov --codec ") + codec);
    ASSERT_EQ(o.status, 0) << o.err;
    p = Probe(dir / "coded.mov");
    EXPECT_EQ(p["streams.stream.0.height"], "480");
    if (!black) { EXPECT_EQ(p["streams.stream.0.color_range"], "pc"); }
    EXPECT_EQ(DecodeErrors(dir / "coded.mov"), "");
    y = Decoded(dir / "coded.mov", "y");
    ASSERT_EQ(y.size(), 640u * 480);
    const auto [lo, hi] = Span(y, 640, 1, 0, 48, 0, 640);
    EXPECT_GE(lo, black);
    EXPECT_LE(hi, black + 2);
  }

  for (const char* fit : {"crop", "stretch"}) {
    SCOPED_TRACE(fit);
    o = Tool(std::string("--device file:c360.avi --size 640x480 --frames 3 -y --snapshot fill.png --fit ") + fit);
    ASSERT_EQ(o.status, 0) << o.err;
    png = Decoded(dir / "fill.png", "rgb24");
    ASSERT_EQ(png.size(), 640u * 480 * 3);
    EXPECT_GT(Span(png, 640, 3, 0, 1, 0, 640).second, 100);
    EXPECT_GT(Span(png, 640, 3, 479, 480, 0, 640).second, 100);
  }
  o = Tool("--device file:c360.avi --fit wide");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("--fit is one of bars, crop, stretch; not 'wide'"), std::string::npos) << o.err;

  o = Tool("--device 'Capvox Test Camera' --size 640x360 --frames 3 --snapshot side.png");
  ASSERT_EQ(o.status, 0) << o.err;
  png = Decoded(dir / "side.png", "rgb24");
  ASSERT_EQ(png.size(), 640u * 360 * 3);
  EXPECT_EQ(Span(png, 640, 3, 0, 360, 0, 80), std::pair(0, 0));
  EXPECT_EQ(Span(png, 640, 3, 0, 360, 560, 640), std::pair(0, 0));
  EXPECT_GT(Span(png, 640, 3, 0, 360, 80, 81).second, 100);
}
