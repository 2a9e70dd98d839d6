// Recordings cut off by SIGKILL at several points, in a child process, then repaired
// by capvox-capture --repair: each repaired movie plays and holds every video frame
// the journal had made safe before the cut.
#include "movie/probe.h"

#include <capvox/host.h>
#include <platform/movies.h>
#include <platform/testing.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

namespace movie_test {
namespace {

namespace pt = capvox::platform::testing;
using capvox::host::Object;
using capvox::host::Runtime;
using capvox::host::Value;
using namespace std::chrono_literals;

struct Cut {
  const char* name;
  const char* stage;  // the recording hook's stage at which the child dies
  int64_t at;         // and the count it must have reached
  bool chain;         // media in a chain of outputs
  std::chrono::seconds length;
};

// Records in a child process until the cut; answers the child's wait status, the
// video frames of the last journal flush before it and the recording's clock at the
// cut (microseconds).
int RecordAndDie(const Cut& cut, const TempDir& dir, int64_t* flushed, int64_t* cutAt) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    pt::reset();
    pt::use_virtual_clock(true);
    auto send = [&](int64_t tag, int64_t value) {
      const int64_t m[2] = {tag, value};
      if (write(fds[1], m, sizeof m) != sizeof m) _exit(3);
    };
    pt::set_recording_hook([&](const std::string& stage, int64_t value) {
      if (stage == "flushed") send(1, value);
      if (stage == cut.stage && value >= cut.at) {
        send(2, pt::now().count());
        kill(getpid(), SIGKILL);
      }
    });
    Runtime rt;
    if (!rt.load()) _exit(2);
    Object g = rt.make("CapvoxKTZ");
    rt.call(g, "InitGrabber");
    rt.call(g, "InitVideo");
    rt.call(g, "InitSound");
    std::vector<Object> outs;
    if (cut.chain) {
      for (int i = 0; i < 8; ++i) {
        Value v = rt.call(g, "NewOutput", {rt.folder_item(dir / ("seg" + std::to_string(i) + ".mov")), 0});
        outs.push_back(std::get<Object>(v));
        rt.set(outs.back(), "MaximumSegmentSize", 150000.0);
        if (i) rt.set(outs[size_t(i - 1)], "NextOutput", outs.back());
      }
      rt.set(g, "VideoOutput", outs[0]);
      rt.set(g, "AudioOutput", outs[0]);
    }
    rt.call(g, "SetDataOutput", {rt.folder_item(dir / "cut.mov"), 0});
    rt.call(g, "StartRecord");
    rt.run_for(cut.length);
    rt.call(g, "Stop");
    _exit(0);  // not cut: a test asked for a stage that never came
  }
  close(fds[1]);
  int64_t m[2];
  *flushed = *cutAt = 0;
  while (read(fds[0], m, sizeof m) == sizeof m) (m[0] == 1 ? *flushed : *cutAt) = m[1];
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

class CrashTest : public ::testing::TestWithParam<Cut> {};

TEST_P(CrashTest, TheRepairedMovieHoldsEveryFlushedFrame) {
  const Cut& cut = GetParam();
  TempDir dir;
  int64_t flushed = 0, cutAt = 0;
  const int status = RecordAndDie(cut, dir, &flushed, &cutAt);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const std::string movie = dir / "cut.mov";
  ASSERT_TRUE(std::filesystem::exists(movie + ".journal"));
  if (std::string(cut.stage) != "started") {
    EXPECT_GT(flushed, 0);
  }
  if (cut.chain) {
    EXPECT_TRUE(std::filesystem::exists(dir / "seg1.mov")) << "cut after the chain moved on";
  }
  if (std::string(cut.stage) == "movie-resource") {
    // The movie file holds its empty media and the first page of a longer resource.
    EXPECT_EQ(std::filesystem::file_size(movie), 36u + 4096u);
  }

  movie_test::Run r = Shell("'" CAPVOX_CAPTURE_TOOL "' --repair " + Quote(movie));
  if (std::string(cut.stage) == "started") {
    // Cut before any sample: a repair would make a movie of nothing, so it makes
    // none, fails and keeps the journal.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("nor its media hold a whole frame or sound"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(movie + ".journal"));
    return;
  }
  ASSERT_EQ(r.status, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("(\\d+) video frames"))) << r.out;
  const long repaired = std::stol(m[1]);
  EXPECT_GE(repaired, flushed);
  EXPECT_FALSE(std::filesystem::exists(movie + ".journal"));

  auto p = Probe(movie, true);
  ASSERT_EQ(p["status"], "0");
  EXPECT_EQ(VideoFrames(p), repaired);
  // At most the last second before the cut is lost (the clock runs from the start).
  if (repaired > 0) {
    EXPECT_GE(std::stod(p["format.duration"]), double(cutAt) / 1e6 - 1.1) << "cut at " << cutAt << " us";
  }
  if (repaired > 0) {
    EXPECT_EQ(DecodeErrors(movie, true), "");
  }
  // Every segment plays alone: those finished before the cut as they were, the one
  // cut off with a resource of its own now; together they hold what the movie does.
  if (cut.chain) {
    long alone = 0;
    for (int i = 0; std::filesystem::exists(dir / ("seg" + std::to_string(i) + ".mov")); ++i) {
      const std::string seg = dir / ("seg" + std::to_string(i) + ".mov");
      if (std::filesystem::file_size(seg) <= 36) continue;  // made, nothing written yet
      auto s = Probe(seg);
      ASSERT_EQ(s["status"], "0") << seg;
      alone += VideoFrames(s);
      EXPECT_EQ(DecodeErrors(seg), "") << seg;
    }
    EXPECT_EQ(alone, repaired);
  }
  // A second repair finds nothing to do, and the movie stays as it was.
  EXPECT_EQ(Shell("'" CAPVOX_CAPTURE_TOOL "' --repair " + Quote(movie)).status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CrashTest,
    ::testing::Values(Cut{"BeforeTheFirstFrame", "started", 0, false, 5s},
                      Cut{"MidRecording", "sample", 60, false, 10s},
                      Cut{"MidChain", "sample", 90, true, 10s},
                      Cut{"WhileTheMovieResourceIsWritten", "movie-resource", 1, true, 30s}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace movie_test
