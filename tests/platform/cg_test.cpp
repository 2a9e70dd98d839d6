/*
 * Exercises bitmap drawing contexts through the CoreGraphics calls that create, query and release
 * them. Contexts are created over a device RGB colour space, or over none for an alpha-only mask,
 * and their layout is read back through the getters. Refused arguments must answer null, and the
 * live counts show which contexts and colour spaces are still held. A context holds its own
 * reference to its colour space, so the two can be released in either order.
 */
#include <platform/base.h>

#include <vector>

#include "fixture.h"

namespace {

using BitmapContexts = PlatformTest;

TEST_F(BitmapContexts, LayoutsForEveryAlphaInfo) {
  struct Case {
    CGImageAlphaInfo alpha;
    size_t bitsPerComponent;
    size_t bitsPerPixel;
  };
  // Bits per pixel are the components times their size: a skipped alpha still takes its place, so
  // 4 x 8 is 32 and 4 x 16 is 64, while no alpha at all leaves 3 x 8, or 24.
  const Case cases[] = {
      {kCGImageAlphaPremultipliedLast, 8, 32}, {kCGImageAlphaPremultipliedFirst, 8, 32},
      {kCGImageAlphaLast, 8, 32},              {kCGImageAlphaFirst, 8, 32},
      {kCGImageAlphaNoneSkipLast, 8, 32},      {kCGImageAlphaNoneSkipFirst, 8, 32},
      {kCGImageAlphaNone, 8, 24},              {kCGImageAlphaPremultipliedFirst, 16, 64},
  };
  CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
  ASSERT_NE(rgb, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.alpha << " / " << c.bitsPerPixel);
    // The 20 spare bytes make the stride differ from the packed width, so the getter has to answer
    // the caller's figure: 28 + 20 is 48 at 32 bits, 21 + 20 is 41 at 24.
    const size_t rowBytes = 7 * c.bitsPerPixel / 8 + 20;
    // 0x2000: a byte-order flag above the alpha bits, which the answer leaves out.
    CGContextRef ctx = CGBitmapContextCreate(nullptr, 7, 5, c.bitsPerComponent, rowBytes, rgb, c.alpha | 0x2000);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(CGBitmapContextGetAlphaInfo(ctx), c.alpha);
    EXPECT_EQ(CGBitmapContextGetBitsPerPixel(ctx), c.bitsPerPixel);
    EXPECT_EQ(CGBitmapContextGetBitsPerComponent(ctx), c.bitsPerComponent);
    EXPECT_EQ(CGBitmapContextGetWidth(ctx), 7u);
    EXPECT_EQ(CGBitmapContextGetHeight(ctx), 5u);
    EXPECT_EQ(CGBitmapContextGetBytesPerRow(ctx), rowBytes);
    auto* data = static_cast<uint8_t*>(CGBitmapContextGetData(ctx));
    ASSERT_NE(data, nullptr);
    // The check runs over the padding of each row as well as its pixels.
    for (size_t i = 0; i < rowBytes * 5; ++i) ASSERT_EQ(data[i], 0) << i;
    data[rowBytes * 5 - 1] = 1;  // the whole block is the context's
    CGContextRelease(ctx);
  }
  CGColorSpaceRelease(rgb);
}

TEST_F(BitmapContexts, CallersMemoryAndPackedStride) {
  std::vector<uint8_t> pixels(4 * 3 * 2, 0xAB);
  CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
  // A stride of 0 leaves the context to work it out: 3 pixels of 4 bytes give the 12 expected
  // below.
  CGContextRef ctx = CGBitmapContextCreate(pixels.data(), 3, 2, 8, 0, rgb, kCGImageAlphaNoneSkipFirst);
  // The context keeps the colour space alive on its own.
  CGColorSpaceRelease(rgb);
  EXPECT_EQ(pt::live("cgcolorspace"), 1);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(CGBitmapContextGetData(ctx), pixels.data());
  EXPECT_EQ(CGBitmapContextGetBytesPerRow(ctx), 12u);
  EXPECT_EQ(pixels[0], 0xAB);  // the caller's bytes are left as they are
  EXPECT_EQ(pt::live("cgcontext"), 1);
  CGContextRelease(ctx);
  // The context held the last reference to the colour space, so both go together.
  EXPECT_EQ(pt::live("cgcolorspace"), 0);
}

TEST_F(BitmapContexts, BadArgumentsAndForeignContexts) {
  CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
  struct Case {
    const char* what;
    size_t width, height, bpc, rowBytes;
    CGColorSpaceRef space;
    CGBitmapInfo info;
  };
  // Zeroed memory that was never a CoreGraphics object; it is passed as a colour space and as a
  // context, and must still be zero at the end.
  int junk[8] = {};
  // Each row breaks one rule and keeps the rest valid. The small stride is 15 because four 4-byte
  // pixels need 16.
  const Case cases[] = {
      {"zero width", 0, 4, 8, 0, rgb, kCGImageAlphaPremultipliedFirst},
      {"zero height", 4, 0, 8, 0, rgb, kCGImageAlphaPremultipliedFirst},
      {"stride too small", 4, 4, 8, 15, rgb, kCGImageAlphaPremultipliedFirst},
      {"odd component size", 4, 4, 7, 0, rgb, kCGImageAlphaPremultipliedFirst},
      {"no colour space", 4, 4, 8, 0, nullptr, kCGImageAlphaPremultipliedFirst},
      {"foreign colour space", 4, 4, 8, 0, reinterpret_cast<CGColorSpaceRef>(junk), kCGImageAlphaLast},
      {"unknown alpha info", 4, 4, 8, 0, rgb, 9},
      {"huge", size_t(1) << 40, 4, 8, 0, rgb, kCGImageAlphaLast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CGBitmapContextCreate(nullptr, c.width, c.height, c.bpc, c.rowBytes, c.space, c.info), nullptr);
  }
  // These arguments are valid, so the null can only come from the scripted failure.
  pt::fail_next("CGBitmapContextCreate", -108);
  EXPECT_EQ(CGBitmapContextCreate(nullptr, 2, 2, 8, 0, rgb, kCGImageAlphaLast), nullptr);
  EXPECT_EQ(pt::live("cgcontext"), 0);

  // Alpha only needs no colour space.
  CGContextRef mask = CGBitmapContextCreate(nullptr, 3, 3, 8, 0, nullptr, kCGImageAlphaOnly);
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(CGBitmapContextGetBitsPerPixel(mask), 8u);
  CGContextRelease(mask);

  auto foreign = reinterpret_cast<CGContextRef>(junk);
  for (CGContextRef c : {CGContextRef(nullptr), foreign}) {
    EXPECT_EQ(CGBitmapContextGetData(c), nullptr);
    EXPECT_EQ(CGBitmapContextGetBitsPerPixel(c), 0u);
    EXPECT_EQ(CGBitmapContextGetBytesPerRow(c), 0u);
    EXPECT_EQ(CGBitmapContextGetAlphaInfo(c), kCGImageAlphaNone);
    CGContextRelease(c);
  }
  CGColorSpaceRelease(rgb);
  CGColorSpaceRelease(rgb);  // gone already: ignored
  for (int i : junk) EXPECT_EQ(i, 0);
}

}  // namespace
