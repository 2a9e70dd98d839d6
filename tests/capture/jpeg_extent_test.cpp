// Where a JPEG frame ends in a device's buffer: its end-of-image marker, found past
// stuffed bytes, restart markers and fill bytes wherever they fall against the
// scanner's 32-byte steps; a frame cut short, or followed by the next one, is 0.
#include "capture/format/jpeg.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using capvox::platform::capture::jpeg_extent;

// SOI, a scan header and `data` as its entropy-coded bytes, then what follows.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& data, const std::vector<uint8_t>& after) {
  std::vector<uint8_t> f = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
  f.insert(f.end(), data.begin(), data.end());
  f.insert(f.end(), after.begin(), after.end());
  return f;
}

TEST(JpegExtent, EndsAtTheEndOfImageWhereverTheMarkersFall) {
  const std::vector<uint8_t> eoi = {0xFF, 0xD9};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;  // put into the entropy-coded data at each offset
  } cases[] = {
      {"stuffed byte", {0xFF, 0x00}},
      {"restart marker", {0xFF, 0xD3}},
      {"fill byte before a stuffed one", {0xFF, 0xFF, 0x00}},
      {"two stuffed bytes", {0xFF, 0x00, 0xFF, 0x00}},
  };
  for (const Case& c : cases)
    for (size_t at = 0; at < 100; ++at) {
      SCOPED_TRACE(testing::Message() << c.what << " at " << at);
      std::vector<uint8_t> data(160, 0x5A);
      data.insert(data.begin() + std::ptrdiff_t(at), c.bytes.begin(), c.bytes.end());
      std::vector<uint8_t> f = Frame(data, eoi);
      const size_t size = f.size();
      EXPECT_EQ(jpeg_extent(f.data(), f.size()), size);
      f.insert(f.end(), 64, 0x00);  // a driver's padding after the frame
      EXPECT_EQ(jpeg_extent(f.data(), f.size()), size);
      EXPECT_EQ(jpeg_extent(f.data(), size - 1), 0u);  // cut inside the end marker
    }
  // The end marker itself at every offset, with data after it that is no part of the frame.
  for (size_t at = 0; at < 100; ++at) {
    SCOPED_TRACE(testing::Message() << "end at " << at);
    std::vector<uint8_t> data(at, 0x5A);
    std::vector<uint8_t> f = Frame(data, {0xFF, 0xD9, 0xFF, 0x00, 0xFF, 0xD9});
    f.insert(f.end(), 80, 0x11);
    EXPECT_EQ(jpeg_extent(f.data(), f.size()), 6 + at + 2);
  }
}

TEST(JpegExtent, AFrameCutShortOrRunIntoTheNextIsNone) {
  std::vector<uint8_t> data(300, 0x3C);
  std::vector<uint8_t> cut = Frame(data, {});
  EXPECT_EQ(jpeg_extent(cut.data(), cut.size()), 0u);
  std::vector<uint8_t> next = Frame(data, {0xFF, 0xD8, 0xFF, 0xD9});
  EXPECT_EQ(jpeg_extent(next.data(), next.size()), 0u);
}

}  // namespace
