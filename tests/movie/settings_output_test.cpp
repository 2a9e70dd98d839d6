// Settings applied between binding an output and recording: the media still go to
// the output the host bound.
#include "movie/recording_fixture.h"

namespace movie_test {
namespace {

using SettingsOutputs = RecordingTest;

TEST_F(SettingsOutputs, ChannelsMadeFromSettingsKeepTheirOutputs) {
  Load();
  Object g = Grabber();
  Object video = NewOutput(g, dir / "video.mov");
  ASSERT_TRUE(video);
  rt->set(g, "VideoOutput", video);
  ASSERT_EQ(LastError(g), 0);
  Value s = rt->get(g, "Settings");
  const int32_t before = Int(g, "VideoChannelHandle");
  rt->set(g, "Settings", s);
  ASSERT_EQ(LastError(g), 0);
  ASSERT_NE(Int(g, "VideoChannelHandle"), before);  // a new channel
  Record(g, dir / "movie.mov", 1s);
  EXPECT_EQ(LastError(g), 0);
  // The video went to its output's file, the sound to the data output.
  EXPECT_GT(FileSize(dir / "video.mov"), 20000);
  auto probe = Probe(dir / "movie.mov", true);
  EXPECT_EQ(probe["status"], "0");
  EXPECT_NEAR(VideoFrames(probe), 15, 1);
  EXPECT_EQ(DecodeErrors(dir / "movie.mov", true), "");
  Call(g, "Close");
}

}  // namespace
}  // namespace movie_test
