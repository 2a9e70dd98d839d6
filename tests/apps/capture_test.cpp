// capvox-capture from the outside: its PNG, its output and its exit codes.
#include <gd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status;
  std::string out, err;
};

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/capvox-capture-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the tool in `dir` with its output captured; no shell sees the arguments
  // beyond the quoting below, and every test argument is a plain word.
  Outcome Capture(const std::string& args) {
    const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
    const std::string cmd = "cd '" + dir.string() + "' && '" CAPVOX_CAPTURE_TOOL "' " + args + " >'" + out +
                            "' 2>'" + err + "' </dev/null";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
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

TEST_F(Tool, AnUnwritableSnapshotFails) {
  const Outcome r = Capture("--frames 1 --snapshot no/such/folder/f.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

}  // namespace
