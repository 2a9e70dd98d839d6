// Pictures: bitmap contexts on desktop hosts (every alpha layout), true-colour GD
// images on console and web hosts, description locks, clear-cache counts, alpha.
#include "runtime/support.h"

#include <platform/base.h>

#include <gd.h>

#include <cstddef>
#include <cstring>
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace rtest {
namespace {

using Pictures = Host;

using Lock = bool (*)(REALpicture, REALpictureDescription*, uint32_t);
using Unlock = void (*)(REALpicture);
using GetBool = bool (*)(REALobject, const char*, bool*);

// Reaches picture memory the way a plug-in does: it locks a picture's description through a host
// service, takes the raw data pointer and writes pixels there. The result is read back through
// rt->pixel, which gives alpha, red, green and blue from the highest byte down whatever the
// storage. Desktop hosts hand out a bitmap context and console and web hosts a gd image; each kind
// of host refuses the other description type. The remaining tests cover the size limits, the lock
// and clear-cache counts, and the state of an image that is made again.
bool has_alpha(Runtime& rt, const Object& pic) {
  // Starts as true, so a false result must have been written by the service.
  bool v = true;
  EXPECT_TRUE(service<GetBool>(rt, "REALGetPropValueBool")(pic.get(), "HasAlphaChannel", &v));
  return v;
}

// Ties an alpha layout to four bytes as stored and the colour that pixel() must report for them.
struct Layout {
  uint32_t info;
  uint8_t bytes[4];  // in memory, lowest address first
  uint32_t argb;
};
// Premultiplied colours are expected just as stored, not divided by alpha: 0x10 at alpha 0x80
// stays 0x10. The skip layouts ignore their spare byte, 0x00 here, and read as opaque 0xFF.
const Layout kLayouts[] = {
    {kCGImageAlphaPremultipliedLast, {0x10, 0x20, 0x30, 0x80}, 0x80102030},
    {kCGImageAlphaPremultipliedFirst, {0x80, 0x10, 0x20, 0x30}, 0x80102030},
    {kCGImageAlphaLast, {0x10, 0x20, 0x30, 0x40}, 0x40102030},
    {kCGImageAlphaFirst, {0x40, 0x10, 0x20, 0x30}, 0x40102030},
    {kCGImageAlphaNoneSkipLast, {0x10, 0x20, 0x30, 0x00}, 0xFF102030},
    {kCGImageAlphaNoneSkipFirst, {0x00, 0x10, 0x20, 0x30}, 0xFF102030},
};

TEST_F(Pictures, DesktopPicturesAreBitmapContextsInEveryLayout) {
  start();
  auto lock = service<Lock>(*rt, "REALLockPictureDescription");
  auto unlock = service<Unlock>(*rt, "unlockPictureDescription");
  for (const auto& l : kLayouts) {
    SCOPED_TRACE(l.info);
    Object p = rt->picture(5, 3, 32, l.info);
    REALpictureDescription d{};
    ASSERT_TRUE(lock(p.picture(), &d, kREALPictureDescriptionBitmapContext));
    EXPECT_EQ(d.type, 8u);
    EXPECT_EQ(d.width, 5u);
    EXPECT_EQ(d.height, 3u);
    auto ctx = static_cast<CGContextRef>(d.data);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(CGBitmapContextGetAlphaInfo(ctx) & 7, l.info);
    EXPECT_EQ(CGBitmapContextGetBitsPerPixel(ctx), 32u);
    EXPECT_EQ(CGBitmapContextGetWidth(ctx), 5u);
    auto* row = static_cast<uint8_t*>(CGBitmapContextGetData(ctx)) + 2 * CGBitmapContextGetBytesPerRow(ctx);
    std::memcpy(row + 4 * 4, l.bytes, 4);
    EXPECT_EQ(rt->pixel(p, 4, 2), l.argb);
    EXPECT_EQ(rt->pixel(p, 3, 2) & 0xFFFFFF, 0u);
    EXPECT_FALSE(lock(p.picture(), &d, kREALPictureDescriptionConsoleImage));  // not on a desktop host
    EXPECT_EQ(ht::picture_counts(*rt, p).lock_count, 1);
    unlock(p.picture());
    unlock(p.picture());  // never below zero
    EXPECT_EQ(ht::picture_counts(*rt, p).lock_count, 0);
    EXPECT_FALSE(has_alpha(*rt, p));

    const bool carries = l.info <= kCGImageAlphaFirst;
    if (carries) {
      Object a = rt->picture(2, 2, 32, l.info, true);
      EXPECT_TRUE(has_alpha(*rt, a));
      EXPECT_TRUE(rt->picture_info(a).has_alpha);
    } else {
      EXPECT_THROW(rt->picture(2, 2, 32, l.info, true), Error);
    }
  }
  EXPECT_THROW(rt->pixel(rt->picture(2, 2), 2, 0), Error);
}

// These contexts are unusual but valid: making and locking them must succeed, so that code reading
// the description is the one to turn them down.
TEST_F(Pictures, DesktopOddContextsForPictureCodeToRefuse) {
  start();
  auto lock = service<Lock>(*rt, "REALLockPictureDescription");
  struct Odd {
    int depth;
    uint32_t info;
    // Bits per pixel of the context, which need not equal the depth asked for: depth 32 without
    // alpha gives 24, and alpha alone gives 8.
    size_t bits;
  };
  for (const Odd& o : {Odd{32, kCGImageAlphaNone, 24}, Odd{32, kCGImageAlphaOnly, 8}, Odd{24, kCGImageAlphaNone, 24},
                       Odd{64, kCGImageAlphaPremultipliedFirst, 64}}) {
    SCOPED_TRACE(o.info);
    Object p = rt->picture(3, 2, o.depth, o.info);
    REALpictureDescription d{};
    ASSERT_TRUE(lock(p.picture(), &d, kREALPictureDescriptionBitmapContext));
    EXPECT_EQ(CGBitmapContextGetBitsPerPixel(static_cast<CGContextRef>(d.data)), o.bits);
    EXPECT_EQ(CGBitmapContextGetAlphaInfo(static_cast<CGContextRef>(d.data)) & 7, o.info);
  }
}

TEST_F(Pictures, NewPictureServiceAndCounts) {
  start();
  auto make = service<REALpicture (*)(int32_t, int32_t, int32_t)>(*rt, "newPicture");
  auto lock = service<Lock>(*rt, "REALLockPictureDescription");
  auto clear = service<Unlock>(*rt, "REALPictureClearCache");
  Object p = Object::adopt(reinterpret_cast<REALobject>(make(4, 6, 32)));
  ASSERT_TRUE(p);
  EXPECT_EQ(ht::ref_count(*rt, p), 1);
  EXPECT_FALSE(has_alpha(*rt, p));  // a 32-bit picture has no alpha channel
  REALpictureDescription d{};
  ASSERT_TRUE(lock(p.picture(), &d, kREALPictureDescriptionBitmapContext));
  EXPECT_EQ(CGBitmapContextGetAlphaInfo(static_cast<CGContextRef>(d.data)) & 7, kCGImageAlphaPremultipliedFirst);
  ASSERT_TRUE(lock(p.picture(), &d, kREALPictureDescriptionBitmapContext));
  clear(p.picture());
  clear(p.picture());
  auto info = rt->picture_info(p);
  EXPECT_EQ(info.width, 4);
  EXPECT_EQ(info.height, 6);
  EXPECT_EQ(ht::picture_counts(*rt, p).lock_count, 2);
  EXPECT_EQ(ht::picture_counts(*rt, p).clear_cache_count, 2);
  EXPECT_EQ(std::get<int32_t>(rt->get(p, "Width")), 4);

  struct Size {
    int32_t w, h, depth;
    bool ok;
  };
  for (const Size& s : {Size{0, 10, 32, false}, Size{32768, 1, 32, false}, Size{10, -1, 32, false},
                        Size{4, 4, 16, false}, Size{32767, 1, 32, true}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    Object q = Object::adopt(reinterpret_cast<REALobject>(make(s.w, s.h, s.depth)));
    EXPECT_EQ(bool(q), s.ok);
  }
  // Nothing that is no picture is touched.
  int junk = 0;
  EXPECT_FALSE(lock(reinterpret_cast<REALpicture>(&junk), &d, 8));
  EXPECT_FALSE(lock(nullptr, &d, 8));
  EXPECT_FALSE(lock(p.picture(), nullptr, 8));
  clear(reinterpret_cast<REALpicture>(&junk));
  EXPECT_EQ(junk, 0);
}

// Needs no runtime, hence a plain TEST. The first three checks tie the constants to the gd header
// in use, and the last three pin the numbers themselves, so that the two cannot move together
// unnoticed.
TEST(GdLayout, FieldOffsetsAreThoseThePluginReads) {
  EXPECT_EQ(offsetof(gdImage, pixels), size_t(kConsoleImagePaletteOffset));
  EXPECT_EQ(offsetof(gdImage, trueColor), size_t(kConsoleImageTrueColorOffset));
  EXPECT_EQ(offsetof(gdImage, tpixels), size_t(kConsoleImageRowsOffset));
  EXPECT_EQ(offsetof(gdImage, pixels), 0u);
  EXPECT_EQ(offsetof(gdImage, trueColor), 7248u);
  // trueColor is a 4-byte int at 7248; the pointer after it is aligned to 8 bytes and so starts at
  // 7256, not 7252.
  EXPECT_EQ(offsetof(gdImage, tpixels), 7256u);
}

TEST_F(Pictures, ConsoleAndWebPicturesAreTrueColourImages) {
  for (AppKind kind : {AppKind::Console, AppKind::Web}) {
    SCOPED_TRACE(kind == AppKind::Console ? "console" : "web");
    Options o;
    o.kind = kind;
    start(o);
    auto make = service<REALpicture (*)(int32_t, int32_t, int32_t)>(*rt, "newPicture");
    auto lock = service<Lock>(*rt, "REALLockPictureDescription");
    Object p = Object::adopt(reinterpret_cast<REALobject>(make(3, 2, 32)));
    ASSERT_TRUE(p);
    REALpictureDescription d{};
    EXPECT_FALSE(lock(p.picture(), &d, kREALPictureDescriptionBitmapContext));
    ASSERT_TRUE(lock(p.picture(), &d, kREALPictureDescriptionConsoleImage));
    EXPECT_EQ(d.type, 10u);
    EXPECT_EQ(d.width, 3u);
    EXPECT_EQ(d.height, 2u);
    // Read the record the way the plug-in does, by offset.
    auto* rec = static_cast<const char*>(d.data);
    void* palette;
    int32_t true_colour;
    int** rows;
    std::memcpy(&palette, rec + kConsoleImagePaletteOffset, sizeof palette);
    std::memcpy(&true_colour, rec + kConsoleImageTrueColorOffset, sizeof true_colour);
    std::memcpy(&rows, rec + kConsoleImageRowsOffset, sizeof rows);
    EXPECT_EQ(palette, nullptr);
    EXPECT_NE(true_colour, 0);
    ASSERT_NE(rows, nullptr);
    rows[1][2] = gdTrueColorAlpha(0x11, 0x22, 0x33, 0);
    EXPECT_EQ(rt->pixel(p, 2, 1), 0xFF112233u);
    rows[1][2] = gdTrueColorAlpha(0x11, 0x22, 0x33, gdAlphaTransparent);
    EXPECT_EQ(rt->pixel(p, 2, 1), 0x00112233u);
    rows[0][0] = gdTrueColorAlpha(0, 0, 0xFF, 64);
    EXPECT_EQ(rt->pixel(p, 0, 0), 0x7E0000FFu);
    EXPECT_FALSE(has_alpha(*rt, p));
    EXPECT_TRUE(has_alpha(*rt, rt->picture(1, 1, 32, std::nullopt, true)));
    EXPECT_THROW(rt->picture(1, 1, 32, kCGImageAlphaFirst), Error);  // layouts are for desktop hosts
    EXPECT_THROW(rt->picture(1, 1, 64), Error);
    p.reset();
    EXPECT_EQ(ht::live(*rt, "Picture"), 0);
    rt.reset();
  }
}

// A console image released and made again (the runtime reuses it) is as new: black,
// opaque, no clipping or flags left from its last use.
TEST_F(Pictures, ConsolePictureMadeAgainIsNew) {
  Options o;
  o.kind = AppKind::Console;
  start(o);
  auto image_of = [&](const Object& p) {
    auto lock = service<Lock>(*rt, "REALLockPictureDescription");
    REALpictureDescription d{};
    EXPECT_TRUE(lock(p.picture(), &d, kREALPictureDescriptionConsoleImage));
    return static_cast<gdImagePtr>(d.data);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Alpha is asked for in the middle round alone, so an opaque picture is followed by one with
    // alpha and then the reverse. Flags left from either kind would show up.
    Object p = rt->picture(5, 4, 32, std::nullopt, round == 1);
    gdImagePtr img = image_of(p);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(img->tpixels[y][x], 0) << x << "," << y;
    EXPECT_EQ(img->cx1, 0);
    // gd's clip bounds are inclusive, so a 5 by 4 image ends at 4 and 3.
    EXPECT_EQ(img->cx2, 4);
    EXPECT_EQ(img->cy2, 3);
    EXPECT_EQ(img->saveAlphaFlag, round == 1 ? 1 : 0);
    // Blending is the opposite of saving alpha: with it off, drawing stores the alpha it is given
    // instead of mixing it into what is there.
    EXPECT_EQ(img->alphaBlendingFlag, round == 1 ? 0 : 1);
    // From here to the end of the round the image is spoiled on purpose with colour, a narrow
    // clip, a flag and a thicker line. The next round then fails if any of it survives the
    // release.
    gdImageFilledRectangle(img, 0, 0, 4, 3, gdTrueColorAlpha(0x10, 0x20, 0x30, 5));
    gdImageSetClip(img, 1, 1, 2, 2);
    gdImageSaveAlpha(img, 1);
    gdImageSetThickness(img, 3);
  }
  // An image that took on more than its rows (a style) is freed, not kept.
  Object p = rt->picture(5, 4, 32);
  int style[2] = {1, 2};
  // gd keeps its own copy of the style in memory that hangs off the image.
  gdImageSetStyle(image_of(p), style, 2);
  p.reset();
  // Made at the same size as the one just released, so that an image kept for reuse would fit this
  // request.
  Object q = rt->picture(5, 4, 32);
  EXPECT_EQ(image_of(q)->style, nullptr);
  EXPECT_EQ(image_of(q)->thick, 1);
}

}  // namespace
}  // namespace rtest
