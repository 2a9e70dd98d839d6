// The H.264 encoder behind a recording: its bounded queue drops rather than waits,
// every frame taken comes out in order with its time, key frames where asked and every
// two seconds, and its quality levels map to rate factors that go the right way.
#include "encode/h264.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using capvox::platform::encode::crf_of_quality;
using capvox::platform::encode::H264Encoder;
using capvox::platform::encode::H264Frame;
using capvox::platform::encode::H264Settings;

std::unique_ptr<H264Encoder> Open(int w, int h) {
  H264Settings s;
  s.width = w, s.height = h;
  s.frame_duration = 3000;  // 30 a second at 90000
  return H264Encoder::open(s);
}

std::vector<uint8_t> Picture(int w, int h, int k) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 7 + k * 13 + (i >> 9));
  return p;
}

TEST(H264Encoder, AFullQueueDropsAndCountsAFrameInsteadOfWaiting) {
  const int w = 1280, h = 720;
  auto e = Open(w, h);
  ASSERT_TRUE(e);
  const std::vector<uint8_t> a = Picture(w, h, 0), b = Picture(w, h, 1);
  int taken = 0;
  for (int k = 0; k < 40; ++k) taken += e->submit((k & 1 ? b : a).data(), w * 4, 3000 * k, false);
  std::vector<H264Frame> out;
  e->finish(out);
  // Handed over faster than 1280x720 frames are encoded: the queue fills.
  EXPECT_GT(e->dropped(), 0);
  EXPECT_EQ(taken + e->dropped(), 40);
  ASSERT_EQ(int(out.size()), taken);
  for (size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i].time, out[i - 1].time);
  EXPECT_TRUE(out.front().key);
}

TEST(H264Encoder, KeyFramesEveryTwoSecondsAndWhereAsked) {
  const int w = 64, h = 48;
  auto e = Open(w, h);
  ASSERT_TRUE(e);
  std::vector<H264Frame> out;
  for (int k = 0; k < 150; ++k) {
    const std::vector<uint8_t> p = Picture(w, h, k);
    while (!e->submit(p.data(), w * 4, 3000 * k, k == 75)) e->take(out);
    e->take(out);
  }
  e->finish(out);
  ASSERT_EQ(out.size(), 150u);
  for (size_t k = 0; k < out.size(); ++k) {
    EXPECT_EQ(out[k].time, int64_t(3000 * k));
    EXPECT_EQ(out[k].composition, 0);  // nothing reordered, nothing held back
    // Every 60 frames from the start, and from the one asked for on.
    const bool key = k < 75 ? k % 60 == 0 : (k - 75) % 60 == 0;
    EXPECT_EQ(out[k].key, key) << "frame " << k;
  }
  // Its decoder configuration: version 1, High profile, 4-byte lengths, one SPS.
  const std::vector<uint8_t>& c = e->config();
  ASSERT_GE(c.size(), 8u);
  EXPECT_EQ(c[0], 1);
  EXPECT_EQ(c[1], 100);
  EXPECT_EQ(c[4], 0xFF);
  EXPECT_EQ(c[5], 0xE1);
}

TEST(H264Encoder, SizesItCannotTakeAreRefused) {
  EXPECT_FALSE(Open(65, 48));
  EXPECT_FALSE(Open(64, 0));
}

TEST(H264Encoder, HigherQualityIsALowerRateFactor) {
  // codecMinQuality, Low, Normal, High, Max, Lossless.
  const int levels[] = {0, 0x100, 0x200, 0x300, 0x3FF, 0x400};
  for (size_t i = 1; i < std::size(levels); ++i) EXPECT_LT(crf_of_quality(levels[i]), crf_of_quality(levels[i - 1]));
  EXPECT_EQ(crf_of_quality(0x200), 26);
  EXPECT_EQ(crf_of_quality(0x400), 0);
}

}  // namespace
