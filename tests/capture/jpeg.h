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

// The JPEG without its DHT segments, as many webcams send their frames; the segments
// themselves, header and all, in *removed when asked.
inline std::vector<uint8_t> WithoutHuffman(const std::vector<uint8_t>& j, std::vector<uint8_t>* removed = nullptr) {
  std::vector<uint8_t> out(j.begin(), j.begin() + 2);
  size_t i = 2;
  while (i + 4 <= j.size() && j[i] == 0xFF && j[i + 1] != 0xDA) {
    const size_t len = size_t(j[i + 2]) << 8 | j[i + 3];
    auto& to = j[i + 1] == 0xC4 && removed ? *removed : out;
    if (j[i + 1] != 0xC4 || removed) to.insert(to.end(), j.begin() + long(i), j.begin() + long(i + 2 + len));
    i += 2 + len;
  }
  out.insert(out.end(), j.begin() + long(i), j.end());
  return out;
}

inline ImageDescription JpegDescription(int w, int h) {
  ImageDescription d{};
  d.idSize = sizeof d;
  d.cType = FourCC("jpeg");
  d.width = int16_t(w), d.height = int16_t(h), d.depth = 24;
  return d;
}

}  // namespace capture_test
