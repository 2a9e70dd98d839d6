// JPEG frames made from the platform's test patterns, for the decode tests.
#pragma once

#include <platform/capture.h>
#include <platform/testing.h>

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace capture_test {

// Frame `frame` of test pattern `input` at w x h, compressed at `subsamp`; empty if
// compression failed.
inline std::vector<uint8_t> Jpeg(int w, int h, int subsamp, int input = capvox::platform::testing::kGradient,
                                 int quality = 90, int frame = 3) {
  std::vector<uint8_t> argb;
  capvox::platform::testing::render_test_pattern(input, frame, w, h, {}, argb);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, argb.data(), w, w * 4, h, TJPF_ARGB, &out, &size, subsamp, quality, 0), 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

inline ImageDescription JpegDescription(int w, int h) {
  ImageDescription d{};
  d.idSize = sizeof d;
  d.cType = FourCC("jpeg");
  d.width = int16_t(w), d.height = int16_t(h), d.depth = 24;
  return d;
}

}  // namespace capture_test
