// A recorded MJPEG clip played as the camera through the host's frame path: each
// NewFrame's CurrentFrame is the clip's next frame, as ffmpeg decodes it.
#include "host_fixture.h"

#include "capture/clips.h"

namespace grabber_test {
namespace {

using MovieCamera = HostTest;

TEST_F(MovieCamera, NewFrameGivesTheClipsFramesAsFfmpegDecodesThem) {
  if (!clips::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  clips::ClipDir clip;
  ASSERT_TRUE(clip.ok());
  std::vector<std::vector<uint8_t>> expect;
  for (int k = 0; k < clip.frames(); ++k) expect.push_back(clip.Decoded(k));
  pt::MovieCamera how;
  how.first = true;
  std::string error;
  ASSERT_EQ(pt::add_movie_camera(clip.path("clip.mov"), how, &error), 0) << error;

  Load();
  Object g = VideoGrabber(320, 240);
  std::vector<double> psnr;
  rt->on_event(g, "NewFrame", [&] {
    Value v = rt->get(g, "CurrentFrame");
    ASSERT_TRUE(std::holds_alternative<Object>(v));
    Object pic = std::get<Object>(v);
    std::vector<uint8_t> argb(320 * 240 * 4);
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) {
        uint32_t p = rt->pixel(pic, x, y);
        uint8_t* o = &argb[(size_t(y) * 320 + x) * 4];
        o[0] = 0xFF, o[1] = uint8_t(p >> 16), o[2] = uint8_t(p >> 8), o[3] = uint8_t(p);
      }
    const auto& want = expect[psnr.size() % expect.size()];  // the clip loops
    psnr.push_back(clips::Psnr(argb.data(), 320 * 4, want.data(), 320 * 4, 320, 240));
  });
  Call(g, "StartPreview");
  ASSERT_EQ(LastError(g), 0);
  rt->run_until([&] { return psnr.size() >= size_t(clip.frames() + 2); }, 2s);
  Call(g, "Close");
  ASSERT_GE(psnr.size(), size_t(clip.frames() + 2));
  for (size_t i = 0; i < psnr.size(); ++i) EXPECT_GE(psnr[i], 45.0) << "frame " << i;
  EXPECT_EQ(pt::capture_counters().frames_passed_through, int64_t(psnr.size()));
}

// An H.264 clip with B-frames (shown in another order than stored), as ffmpeg makes an
// .mp4: each NewFrame is the clip's next frame as ffmpeg decodes it, looping to the first.
TEST_F(MovieCamera, AnH264ClipGivesItsFramesInTheOrderTheyAreShown) {
  if (!clips::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  clips::ClipDir clip(12);
  ASSERT_TRUE(clip.ok());
  {
    const char* name = "clip.mp4";
    ASSERT_TRUE(clips::Ffmpeg("-framerate 10 -i '" + clip.path("clip.mjpeg") +
                              "' -c:v libx264 -bf 2 -g 6 -pix_fmt yuv420p '" + clip.path(name) + "'"));
    std::vector<std::vector<uint8_t>> expect;
    for (int k = 0; k < clip.frames(); ++k) {
      const std::string out = clip.path("h264-" + std::to_string(k) + ".argb");
      ASSERT_TRUE(clips::Ffmpeg("-i '" + clip.path(name) + "' -vf 'select=eq(n\\," + std::to_string(k) +
                                ")' -frames:v 1 -f rawvideo -pix_fmt argb '" + out + "'"));
      expect.push_back(clips::Slurp(out));
    }
    pt::MovieCamera how;
    how.first = true;
    std::string error;
    ASSERT_EQ(pt::add_movie_camera(clip.path(name), how, &error), 0) << error;
    Load();
    Object g = VideoGrabber(320, 240);
    // Which of the clip's frames each one is nearest to, and how near. The converters
    // differ (libyuv's chroma is not upsampled as ffmpeg's), so nearness says less
    // than which frame is nearest.
    std::vector<int> nearest;
    std::vector<double> best;
    rt->on_event(g, "NewFrame", [&] {
      Object pic = Picture(g);
      ASSERT_TRUE(pic);
      std::vector<uint8_t> argb(320 * 240 * 4);
      for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
          const uint32_t p = rt->pixel(pic, x, y);
          uint8_t* o = &argb[(size_t(y) * 320 + x) * 4];
          o[0] = 0xFF, o[1] = uint8_t(p >> 16), o[2] = uint8_t(p >> 8), o[3] = uint8_t(p);
        }
      int k = -1;
      double top = 0;
      for (size_t j = 0; j < expect.size(); ++j) {
        const double q = clips::Psnr(argb.data(), 320 * 4, expect[j].data(), 320 * 4, 320, 240);
        if (k < 0 || q > top) k = int(j), top = q;
      }
      nearest.push_back(k);
      best.push_back(top);
    });
    Call(g, "StartPreview");
    ASSERT_EQ(LastError(g), 0);
    rt->run_until([&] { return nearest.size() >= size_t(clip.frames() + 3); }, 3s);
    Call(g, "Close");
    ASSERT_GE(nearest.size(), size_t(clip.frames() + 3));
    for (size_t i = 0; i < nearest.size(); ++i) {
      EXPECT_EQ(nearest[i], int(i % expect.size())) << "frame " << i;
      EXPECT_GE(best[i], 25.0) << "frame " << i;
    }
  }
}

// A clip larger than the channel's bounds (left at a new channel's 320x240): its JPEGs
// reach the data procedure as stored, described at their own size, and are scaled
// once, by the decode into the frame buffer, not also by the grabber before.
TEST_F(MovieCamera, FramesLargerThanTheBoundsAreDecodedOnceIntoTheFrameBuffer) {
  if (!clips::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  clips::ClipDir clip(4, 640, 360, 10);
  ASSERT_TRUE(clip.ok());
  const std::string scaled = clip.path("scaled.argb");
  ASSERT_TRUE(clips::Ffmpeg("-i '" + clip.path("clip.mjpeg") +
                            "' -vf scale=320:240:flags=area -frames:v 1 -f rawvideo -pix_fmt argb '" + scaled + "'"));
  const std::vector<uint8_t> want = clips::Slurp(scaled);
  ASSERT_EQ(want.size(), 320u * 240 * 4);
  pt::MovieCamera how;
  how.first = true;
  std::string error;
  ASSERT_EQ(pt::add_movie_camera(clip.path("clip.mjpeg"), how, &error), 0) << error;

  Load();
  Object g = VideoGrabber(320, 240);
  std::vector<uint8_t> first;
  rt->on_event(g, "NewFrame", [&] {
    if (!first.empty()) return;
    Object pic = Picture(g);
    ASSERT_TRUE(pic);
    first.resize(320 * 240 * 4);
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) {
        const uint32_t p = rt->pixel(pic, x, y);
        uint8_t* o = &first[(size_t(y) * 320 + x) * 4];
        o[0] = 0xFF, o[1] = uint8_t(p >> 16), o[2] = uint8_t(p >> 8), o[3] = uint8_t(p);
      }
  });
  Call(g, "StartPreview");
  rt->run_until([&] { return !first.empty(); }, 2s);
  Call(g, "Close");
  rt->on_event(g, "NewFrame", {});
  ASSERT_FALSE(first.empty());
  EXPECT_GE(clips::Psnr(first.data(), 320 * 4, want.data(), 320 * 4, 320, 240), 35.0);
  EXPECT_GT(pt::capture_counters().frames_passed_through, 0);
  EXPECT_EQ(pt::capture_counters().frames_passed_through, pt::capture_counters().frames_delivered);
}

}  // namespace
}  // namespace grabber_test
