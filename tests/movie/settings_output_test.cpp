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
  EXPECT_NEAR(VideoFrames(probe), 30, 1);  // a second at the camera's 30 a second
  EXPECT_EQ(DecodeErrors(dir / "movie.mov", true), "");
  Call(g, "Close");
}

// The sound track is what the channel captures: its rate, sample size and channels.
TEST_F(SettingsOutputs, TheSoundTrackFollowsTheSoundInputParameters) {
  Load();
  Object g = Grabber();
  rt->set(g, "AudioInputRate", 22050.0);
  ASSERT_EQ(LastError(g), 0);
  Call(g, "SetAudioInputParameters", {8, 2, rt->string("raw ")});
  ASSERT_EQ(LastError(g), 0);
  Record(g, dir / "movie.mov", 2s);
  auto probe = Probe(dir / "movie.mov");
  ASSERT_EQ(probe["status"], "0");
  int sound = probe["streams.stream.0.codec_type"] == "audio" ? 0 : 1;
  const std::string at = "streams.stream." + std::to_string(sound) + ".";
  EXPECT_EQ(probe[at + "codec_type"], "audio");
  EXPECT_EQ(probe[at + "codec_name"], "pcm_u8");
  EXPECT_EQ(probe[at + "sample_rate"], "22050");
  EXPECT_EQ(probe[at + "channels"], "2");
  EXPECT_NEAR(std::stod(probe[at + "duration"]), 2.0, 0.15);
  EXPECT_EQ(DecodeErrors(dir / "movie.mov"), "");
  Call(g, "Close");
}

}  // namespace
}  // namespace movie_test
