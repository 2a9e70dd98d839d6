// CapvoxJoinMovieFile on chains whose movie is damaged: every cut and changed byte of
// the movie resource ends in a listed error or in a movie that plays, never a crash
// (the sanitized build reads out of bounds loudly) and never a file half written.
#include "movie/recording_fixture.h"

#include <fstream>
#include <iterator>

namespace movie_test {
namespace {

using Join = RecordingTest;

std::vector<char> Bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void Write(const std::string& path, const std::vector<char>& b, size_t n) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(b.data(), std::streamsize(n));
}

TEST_F(Join, ADamagedMovieOfAChainGivesAReasonOrAMovieThatPlays) {
  Load();
  Object g = Grabber();
  std::vector<Object> outs = Chain(g, "seg", 4, 100000.0);
  const std::string chain = dir / "chain.mov";
  Record(g, chain, 2s);
  outs.clear();
  Call(g, "Close");
  const std::vector<char> whole = Bytes(chain);
  ASSERT_GT(whole.size(), 36u);

  const std::string damaged = dir / "damaged.mov", out = dir / "out.mov";
  int joined = 0, refused = 0;
  auto attempt = [&](const std::vector<char>& b, size_t n, const std::string& what) {
    Write(damaged, b, n);
    CapvoxJoinReport r;
    const OSErr e = CapvoxJoinMovieFile(damaged.c_str(), out.c_str(), capvoxJoinReplace, nullptr, nullptr, &r);
    EXPECT_TRUE(e == noErr || e == codecBadDataErr || e == paramErr || e == fnfErr || e == joinNotAChainErr)
        << what << ": " << e;
    if (e == noErr) {
      ++joined;
      EXPECT_GE(r.videoFrames + r.soundFrames, 1) << what;
    } else {
      ++refused;
      EXPECT_EQ(r.videoFrames, 0) << what;
      EXPECT_LT(strlen(r.detail), sizeof r.detail) << what;
    }
    std::filesystem::remove(out);
  };
  // Cut at every 61st byte, and each 37th byte of the movie resource changed.
  for (size_t n = 0; n < whole.size(); n += 61) attempt(whole, n, "cut at " + std::to_string(n));
  for (size_t at = 36; at < whole.size(); at += 37) {
    std::vector<char> b = whole;
    b[at] = char(b[at] ^ 0xA5);
    attempt(b, b.size(), "byte " + std::to_string(at));
  }
  EXPECT_GT(joined, 0);
  EXPECT_GT(refused, 0);

  // Stopped as it copies: nothing written.
  int asked = 0;
  CapvoxJoinReport r;
  auto stopSecond = [](void* n) -> Boolean { return ++*static_cast<int*>(n) >= 2; };
  EXPECT_EQ(CapvoxJoinMovieFile(chain.c_str(), out.c_str(), 0, stopSecond, &asked, &r), userCanceledErr);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(std::filesystem::exists(out));
  asked = -1000;
  ASSERT_EQ(CapvoxJoinMovieFile(chain.c_str(), out.c_str(), 0, stopSecond, &asked, &r), noErr);
  EXPECT_EQ(r.videoFrames, 60);  // 2 s at the camera's 30 a second
  EXPECT_EQ(r.soundFrames, 2 * 44100);
  // Nothing is left of a join that failed or of the joins made.
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    EXPECT_NE(e.path().filename().string().rfind(".capvox-join", 0), 0u) << e.path();
}

}  // namespace
}  // namespace movie_test
