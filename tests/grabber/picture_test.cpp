// White-box: the picture editor against a scripted host, and the conversion of
// offscreen worlds of each depth into every pixel layout a host picture can have.
#include "scripted_host.h"
#include "support/picture_conversion.h"
#include "support/picture_editor.h"
#include "support/quickdraw.h"

#include <platform/base.h>
#include <platform/testing.h>

#include <gtest/gtest.h>

#include <cstring>

namespace pt = capvox::platform::testing;
using scripted::Host;
using scripted::Picture;

namespace {

// The class names a scripted host admits to knowing. The editor works out which kind of host it
// runs in by looking these up, so picking a set picks the lock that it will ask for.
const std::set<std::string> kDesktop = {"Application"};
const std::set<std::string> kConsole = {"ConsoleApplication"};

class Editor : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::reset();
    // At 2012 or later a refused lock is not unlocked. Tests about older hosts set a lower number
    // themselves.
    rbversion_rbversion = 2013.0;
    IsDesktop = IsConsole = false;  // process-wide; ctest starts each test afresh anyway
  }
  // Runs after the test body's pictures and host are destroyed, so anything still counted was left
  // behind by the test or the code under it. A test that asks the conversion to keep its world
  // must dispose of it before it ends.
  void TearDown() override {
    EXPECT_EQ(pt::live("cgcontext"), 0);
    EXPECT_EQ(pt::live("gworld"), 0);
    EXPECT_EQ(pt::live("handle"), 0);
  }
  // Compares the whole structure byte by byte, padding included, so a refusal has to clear the
  // editor as one block. Resetting the fields one at a time could leave old padding and fail here.
  static bool Closed(const PictureEditor& e) {
    PictureEditor zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&e, &zero, sizeof e) == 0;
  }
};

// Every refusal gives the lock back, holds no reference and leaves the editor zero.
TEST_F(Editor, RefusesWhatItCannotWriteAndGivesTheLockBack) {
  struct Case {
    const char* what;
    bool console_host;
    // A function and not a ready picture, so each one is built inside the loop, after the host for
    // its case exists.
    std::function<std::unique_ptr<Picture>()> make;
  };
  const Case cases[] = {
      {"alpha info none", false, [] { return scripted::desktop_picture(4, 3, kCGImageAlphaNone); }},
      {"alpha only", false, [] { return scripted::desktop_picture(4, 3, kCGImageAlphaOnly); }},
      {"alpha channel, straight last", false,
       [] { return scripted::desktop_picture(4, 3, kCGImageAlphaLast, true); }},
      {"alpha channel, straight first", false,
       [] { return scripted::desktop_picture(4, 3, kCGImageAlphaFirst, true); }},
      {"alpha channel, skip last", false,
       [] { return scripted::desktop_picture(4, 3, kCGImageAlphaNoneSkipLast, true); }},
      {"alpha channel, skip first", false,
       [] { return scripted::desktop_picture(4, 3, kCGImageAlphaNoneSkipFirst, true); }},
      {"64 bits per pixel", false,
       [] { return scripted::desktop_picture(4, 3, kCGImageAlphaPremultipliedFirst, false, 16); }},
      {"context description of the wrong type", false,
       [] {
         // Only the type tag is changed. The context stays valid, so the refusal must come from
         // checking the tag before the data is used.
         auto p = scripted::desktop_picture(4, 3, kCGImageAlphaPremultipliedFirst);
         p->desc8.type = kREALPictureDescriptionConsoleImage;
         return p;
       }},
      {"context description without a context", false,
       [] {
         // The description loses its pointer while the picture keeps its context, so the setup
         // check in the loop still holds and the refusal comes from the missing pointer.
         auto p = scripted::desktop_picture(4, 3, kCGImageAlphaPremultipliedFirst);
         p->desc8.data = nullptr;
         return p;
       }},
      {"console image not true-colour", true,
       [] {
         auto p = scripted::console_picture(4, 3);
         p->console->set_true_color(0);
         return p;
       }},
      {"console image without row table", true,
       [] {
         auto p = scripted::console_picture(4, 3);
         p->console->set_rows(nullptr);
         return p;
       }},
      {"console image with palette rows, no alpha channel", true,
       [] {
         auto p = scripted::console_picture(4, 3);
         // Static because the image keeps the address after this lambda has returned. The same
         // image with an alpha channel is accepted, as a later test shows.
         static int palette;
         p->console->set_palette(&palette);
         return p;
       }},
      {"image description of the wrong type", true,
       [] {
         auto p = scripted::console_picture(4, 3);
         // The mirror of the desktop case: a console lock that hands back a description tagged as
         // a bitmap context.
         p->desc10.type = kREALPictureDescriptionBitmapContext;
         return p;
       }},
      {"image description without a record", true,
       [] {
         auto p = scripted::console_picture(4, 3);
         p->desc10.data = nullptr;
         return p;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Detection is remembered in these two flags. Left set by a desktop case, they would make the
    // editor ask a console picture for the wrong lock.
    IsDesktop = IsConsole = false;
    Host host(c.console_host ? kConsole : kDesktop);
    auto pic = c.make();
    if (!c.console_host) {
      ASSERT_NE(pic->context, nullptr);  // refused for the reason named
    }
    PictureEditor editor;
    EXPECT_FALSE(GetPictureReader(&editor, pic->handle(), true));
    EXPECT_TRUE(Closed(editor));
    // The lock must have been granted first, otherwise these cases would pass by failing early.
    // One grant then needs exactly one unlock, and the single reference left is the picture's own.
    EXPECT_EQ(pic->granted, 1);
    EXPECT_EQ(pic->unlocks, 1);
    EXPECT_EQ(pic->refs, 1);
  }
}

TEST_F(Editor, AcceptsEveryLayoutItCanWrite) {
  struct Case {
    uint32_t alpha_info;
    bool has_alpha;
  };
  // Without an alpha channel, alpha infos 1 to 6 are writable. With one, only the premultiplied
  // layouts 1 and 2 are; the straight and skip layouts 3 to 6 are refused with an alpha channel in
  // the test before.
  const Case cases[] = {{1, false}, {2, false}, {3, false}, {4, false}, {5, false},
                        {6, false}, {1, true},  {2, true}};
  Host host(kDesktop);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "alpha info " << c.alpha_info << " alpha channel " << c.has_alpha);
    auto pic = scripted::desktop_picture(5, 3, c.alpha_info, c.has_alpha);
    PictureEditor editor;
    ASSERT_TRUE(GetPictureReader(&editor, pic->handle(), false));
    EXPECT_EQ(editor.pixelType, int32_t(c.alpha_info));
    EXPECT_EQ(editor.width, 5);
    EXPECT_EQ(editor.height, 3);
    // The stride comes from the context and is not worked out from the width, because a row may be
    // padded beyond 5 * 4 = 20 bytes.
    EXPECT_EQ(editor.rowBytes, int32_t(CGBitmapContextGetBytesPerRow(pic->context)));
    EXPECT_EQ(editor.firstRow, CGBitmapContextGetData(pic->context));
    EXPECT_EQ(editor.hasAlphaChannel, c.has_alpha);
    // One reference is the test's, the other the editor's, which keeps the picture alive while its
    // pixels are in use.
    EXPECT_EQ(pic->refs, 2);
    REALpicture back = RenderPictureWriter(&editor);
    EXPECT_EQ(back, pic->handle());
    EXPECT_EQ(pic->refs, 2);  // the editor's went, the caller's came
    EXPECT_EQ(pic->unlocks, 1);
    EXPECT_EQ(pic->clears, 1);
    EXPECT_EQ(editor.picture, nullptr);
  }
  // The flags outlast the editor, so later pictures skip the class lookups.
  EXPECT_TRUE(IsDesktop);
  EXPECT_FALSE(IsConsole);
}

TEST_F(Editor, ConsoleImageWithPaletteRowsNeedsAnAlphaChannel) {
  Host host(kConsole);
  auto pic = scripted::console_picture(3, 2, true);
  static int palette;
  pic->console->set_palette(&palette);
  PictureEditor editor;
  ASSERT_TRUE(GetPictureReader(&editor, pic->handle(), true));
  EXPECT_EQ(editor.pixelType, kPixelConsoleImage);
  // Three pixels of four bytes each. A console row has no stride to ask for, so this is width
  // times pixel size.
  EXPECT_EQ(editor.rowBytes, 12);
  // The editor points at the image's own row table and makes no copy, so the image must outlive
  // the editor.
  EXPECT_EQ(editor.rowTable, pic->console->table.data());
  // Only type 10 is asked for on a console host.
  EXPECT_EQ(pic->lock_requests, std::vector<uint32_t>{10});
  RenderPictureWriter(&editor);
  EXPECT_TRUE(IsConsole);
}

TEST_F(Editor, RuntimeDetection) {
  struct Case {
    std::set<std::string> known;
    bool desktop, console;
  };
  // The first row knows both a desktop and a console class, and desktop wins. An answer of
  // "console" needs the desktop class to be absent.
  const Case cases[] = {
      {{"Application", "ConsoleApplication"}, true, false},
      {{"WebApplication"}, false, true},
      {{"ConsoleApplication"}, false, true},
      {{}, false, false},
  };
  for (const Case& c : cases) {
    IsDesktop = IsConsole = false;
    Host host(c.known);
    auto pic = scripted::console_picture(2, 2);
    PictureEditor editor;
    // The picture grants just the console lock, so on a desktop host it is refused and there is
    // nothing to close. In the other rows the editor opens and must be closed to give the lock
    // back.
    if (GetPictureReader(&editor, pic->handle(), false)) RenderPictureWriter(&editor);
    EXPECT_EQ(host.class_lookups, 3);  // all three are asked
    EXPECT_EQ(IsDesktop, c.desktop);
    // With nothing known, the granted console lock itself decides.
    EXPECT_EQ(IsConsole, c.console || (!c.desktop && !c.console));
  }
}

TEST_F(Editor, NothingKnownDetectsAgainNextTime) {
  Host host({});
  PictureEditor editor;
  auto refuses = scripted::console_picture(2, 2);
  // With the console lock refused as well, nothing settles which host this is.
  refuses->grants10 = false;
  EXPECT_FALSE(GetPictureReader(&editor, refuses->handle(), false));
  EXPECT_FALSE(GetPictureReader(&editor, refuses->handle(), false));
  // Two calls of three lookups each. An undecided result is not remembered, so the second call
  // starts over and tries both locks again, 8 before 10.
  EXPECT_EQ(host.class_lookups, 6);
  EXPECT_EQ(refuses->lock_requests, (std::vector<uint32_t>{8, 10, 8, 10}));
  EXPECT_FALSE(IsDesktop || IsConsole);
}

TEST_F(Editor, ADesktopHostNeverTriesTheConsoleLock) {
  Host host(kDesktop);
  auto pic = scripted::console_picture(2, 2);  // grants only type 10
  PictureEditor editor;
  EXPECT_FALSE(GetPictureReader(&editor, pic->handle(), false));
  // A refused type 8 lock is final once the host is known to be a desktop one; there is no second
  // attempt with type 10.
  EXPECT_EQ(pic->lock_requests, std::vector<uint32_t>{8});
  EXPECT_TRUE(Closed(editor));
}

TEST_F(Editor, OldHostsGetARefusedLockUnlocked) {
  // The boundary is strict: 2011.0 and an unset 0.0 count as old, 2012.0 itself as new.
  for (double version : {2011.0, 0.0, 2012.0, 2013.0}) {
    SCOPED_TRACE(version);
    IsDesktop = IsConsole = false;
    rbversion_rbversion = version;
    Host host(kConsole);
    auto pic = scripted::console_picture(2, 2);
    pic->grants10 = false;
    PictureEditor editor;
    EXPECT_FALSE(GetPictureReader(&editor, pic->handle(), false));
    // On an old host even a refused lock has to be paired with an unlock, while on a newer one an
    // unlock without a granted lock would be one too many.
    EXPECT_EQ(pic->unlocks, version < 2012.0 ? 1 : 0);
  }
}

TEST_F(Editor, NilPictureAndMissingAlphaAnswer) {
  Host host(kDesktop);
  PictureEditor editor;
  EXPECT_FALSE(GetPictureReader(&editor, nullptr, false));
  EXPECT_TRUE(Closed(editor));
  // Closing an editor that was never opened returns null and touches no picture, so a caller may
  // do so after a refusal.
  EXPECT_EQ(RenderPictureWriter(&editor), nullptr);

  // A host that does not answer "HasAlphaChannel" counts as no alpha channel.
  host.answers_alpha = false;
  auto pic = scripted::desktop_picture(2, 2, kCGImageAlphaNoneSkipFirst, true);
  ASSERT_TRUE(GetPictureReader(&editor, pic->handle(), false));
  EXPECT_FALSE(editor.hasAlphaChannel);
  RenderPictureWriter(&editor);
}

TEST_F(Editor, WriterSizesAndReferences) {
  Host host(kDesktop);
  host.make = [](int w, int h) { return scripted::desktop_picture(w, h, kCGImageAlphaPremultipliedFirst); };
  PictureEditor editor;
  // Each side must lie between 1 and 32767. The pairs step just outside one limit at a time, so
  // each side's check is tried on its own.
  for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {-1, 1}, {32768, 1}, {1, 32768}}) {
    EXPECT_FALSE(NewPictureWriter(&editor, w, h)) << w << "x" << h;
    EXPECT_TRUE(Closed(editor));
  }
  // Sizes are checked before the host is asked, so no picture was created for any of the pairs.
  EXPECT_EQ(host.new_pictures, 0);

  ASSERT_TRUE(NewPictureWriter(&editor, 32767, 1));
  EXPECT_EQ(host.pictures.back()->refs, 1);  // the editor's only
  REALpicture pic = RenderPictureWriter(&editor);
  // The count stays at 1 because the editor hands its reference to the caller, who must now
  // release it.
  EXPECT_EQ(host.pictures.back()->refs, 1);  // the caller's only
  EXPECT_EQ(host.pictures.back()->unlocks, 1);
  (void)pic;

  // A picture the editor refuses goes away at once.
  host.make = [](int w, int h) { return scripted::desktop_picture(w, h, kCGImageAlphaNone); };
  EXPECT_FALSE(NewPictureWriter(&editor, 2, 2));
  // The host did create this picture, so refusing it must also drop the only reference, or it
  // would leak.
  EXPECT_EQ(host.pictures.back()->refs, 0);
  host.make = nullptr;
  EXPECT_FALSE(NewPictureWriter(&editor, 2, 2));
}

TEST_F(Editor, RowsFollowTheStrideOrTheRowTableAndWrapAround) {
  {
    Host host(kDesktop);
    host.make = [](int w, int h) { return scripted::desktop_picture(w, h, kCGImageAlphaPremultipliedLast); };
    PictureEditor e;
    ASSERT_TRUE(NewPictureWriter(&e, 3, 4));
    auto* base = static_cast<char*>(CGBitmapContextGetData(host.pictures.back()->context));
    // Row 0 is current after opening, so three steps reach rows 1 to 3. The fourth step, after the
    // loop, goes from row 3 back to row 0.
    for (int r = 1; r < 4; ++r) {
      AdvanceRow(&e);
      EXPECT_EQ(reinterpret_cast<char*>(e.currentRow), base + r * e.rowBytes);
    }
    AdvanceRow(&e);
    EXPECT_EQ(e.currentRow, e.firstRow);
    RenderPictureWriter(&e);
  }
  // The block above left the editor believing in a desktop host. Without this it would ask the
  // console picture for the type 8 lock only and be refused.
  IsDesktop = false;
  {
    Host host(kConsole);
    host.make = [](int w, int h) { return scripted::console_picture(w, h); };
    PictureEditor e;
    ASSERT_TRUE(NewPictureWriter(&e, 3, 4));
    const auto& table = host.pictures.back()->console->table;
    EXPECT_EQ(e.currentRow, table[0]);
    for (int r = 1; r < 4; ++r) {
      AdvanceRow(&e);
      // Console rows are separate pointers that need not follow one another in memory, so each
      // step has to look the next one up instead of adding a stride.
      EXPECT_EQ(e.currentRow, table[size_t(r)]);
    }
    AdvanceRow(&e);
    EXPECT_EQ(e.currentRow, table[0]);
    RenderPictureWriter(&e);
  }
}

// ---------------------------------------------------------------------------------
// Conversion.

GWorldPtr World(int depth, int w, int h) {
  GWorldPtr world = nullptr;
  // A Rect lists top, left, bottom, right, hence height before width. The depth itself serves as
  // the pixel format code. The caller owns the world and must dispose of it or have the conversion
  // do so.
  const Rect bounds = {0, 0, int16_t(h), int16_t(w)};
  EXPECT_EQ(QTNewGWorld(&world, OSType(depth), &bounds, nullptr, nullptr, 0), noErr);
  return world;
}

// Fills every row with the same source pixel and the padding after it with 0xEE.
void Fill(GWorldPtr world, const std::vector<uint8_t>& pixel, int w, int h) {
  PixMapHandle pm = GetGWorldPixMap(world);
  // The base address may be used only while the pixels are locked, so it is fetched after this and
  // not kept past the unlock.
  ASSERT_TRUE(LockPixels(pm));
  auto* base = reinterpret_cast<uint8_t*>(GetPixBaseAddr(pm));
  const int32_t stride = GetPixRowBytes(pm);
  // Strictly greater, so that there is padding behind the last pixel of a row. With none, a
  // conversion that ignored the stride would still give the right picture.
  ASSERT_GT(stride, int32_t(pixel.size()) * w);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = base + y * stride;
    // The whole row is filled first and the pixels written over it. A read beyond the width, or
    // with the wrong stride, then brings 0xEE into the result, a byte that none of the source
    // pixels contains.
    std::memset(row, 0xEE, size_t(stride));
    for (int x = 0; x < w; ++x) std::memcpy(row + x * pixel.size(), pixel.data(), pixel.size());
  }
  UnlockPixels(pm);
}

// Types 1 to 6 are at once the editor's pixel types and Core Graphics alpha infos, so a type can
// be passed on as it is to create the matching context.
std::unique_ptr<Picture> MakeDestination(int type, int w, int h) {
  return type == kPixelConsoleImage ? scripted::console_picture(w, h)
                                    : scripted::desktop_picture(w, h, uint32_t(type));
}

// The destination's pixels as the four bytes in memory (types 1 to 6) or as the
// native integer (type 8).
std::vector<uint32_t> Pixels(Picture& p) {
  std::vector<uint32_t> out;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      if (p.console) {
        out.push_back(p.console->rows[size_t(y)][size_t(x)]);
      } else {
        // Rows are found through the context's own stride, since the destination may be padded
        // too.
        const auto* b = static_cast<const uint8_t*>(CGBitmapContextGetData(p.context)) +
                        y * CGBitmapContextGetBytesPerRow(p.context) + x * 4;
        // The value is put together byte by byte with the lowest address on top, so the expected
        // numbers read in memory order whatever the machine's byte order.
        out.push_back(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
      }
    }
  return out;
}

TEST_F(Editor, ConversionPixelTable) {
  struct Case {
    int depth;
    std::vector<uint8_t> source;
    int type;
    uint32_t expected;  // bytes in address order, most significant first; type 8: the integer
  };
  // The four bytes are different, so a swapped channel shows. The alphas are half, full and zero.
  const std::vector<uint8_t> argb = {0x80, 0x11, 0x22, 0x33}, opaque = {0xFF, 0x11, 0x22, 0x33},
                             clear = {0x00, 0x11, 0x22, 0x33}, rgb = {0x11, 0x22, 0x33}, grey = {0x5A};
  // Type 8 turns alpha around and halves it: 0x80 gives 127 - 64 = 63 = 0x3F, 0xFF gives 0 and
  // 0x00 gives 127 = 0x7F. Colours are copied without being multiplied, so 0x11 stays 0x11 even at
  // alpha 0. Sources of 24 and 8 bits have no alpha and come out opaque, which is 0xFF in types 1
  // to 6 and 0 in type 8. Grey is repeated in all three colours.
  const Case cases[] = {
      {32, argb, 1, 0x11223380}, {32, argb, 3, 0x11223380}, {32, argb, 5, 0x11223380},
      {32, argb, 2, 0x80112233}, {32, argb, 4, 0x80112233}, {32, argb, 6, 0x80112233},
      {32, clear, 1, 0x11223300}, {32, clear, 2, 0x00112233},
      // gd's alpha: 0 opaque, 127 transparent.
      {32, argb, 8, 0x3F112233}, {32, opaque, 8, 0x00112233}, {32, clear, 8, 0x7F112233},
      {24, rgb, 1, 0x112233FF}, {24, rgb, 3, 0x112233FF}, {24, rgb, 5, 0x112233FF},
      {24, rgb, 2, 0xFF112233}, {24, rgb, 4, 0xFF112233}, {24, rgb, 6, 0xFF112233},
      {24, rgb, 8, 0x00112233},
      {8, grey, 1, 0x5A5A5AFF}, {8, grey, 3, 0x5A5A5AFF}, {8, grey, 5, 0x5A5A5AFF},
      {8, grey, 2, 0xFF5A5A5A}, {8, grey, 4, 0xFF5A5A5A}, {8, grey, 6, 0xFF5A5A5A},
      {8, grey, 8, 0x005A5A5A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " into type " << c.type);
    IsDesktop = IsConsole = false;
    Host host(c.type == kPixelConsoleImage ? kConsole : kDesktop);
    const int type = c.type;
    host.make = [type](int w, int h) { return MakeDestination(type, w, h); };
    GWorldPtr world = World(c.depth, 3, 2);
    Fill(world, c.source, 3, 2);
    // Passing true hands the world over, so the test doesn't dispose of it, and the check after
    // the test would catch one that was kept.
    REALpicture pic = REALBuildPictureFromGWorld(world, true);
    ASSERT_NE(pic, nullptr);
    Picture& dest = *host.pictures.back();
    // 3 * 2 pixels, each the same value, so one that was skipped or written twice with an offset
    // shows as well.
    EXPECT_EQ(Pixels(dest), std::vector<uint32_t>(6, c.expected));
    EXPECT_EQ(dest.refs, 1);
    EXPECT_EQ(dest.unlocks, 1);
  }
}

// Rows long enough for the wide loops and their remainder: each pixel as the table says.
TEST_F(Editor, ConversionOfLongRowsMatchesEachPixel) {
  // 37 is odd and no multiple of 4, 8 or 16, so a loop taking such a block at a time leaves pixels
  // over at the end of the row.
  constexpr int kW = 37, kH = 3;
  for (int type : {int(kPixelPremultipliedLast), int(kPixelPremultipliedFirst), int(kPixelConsoleImage)}) {
    SCOPED_TRACE(type);
    IsDesktop = IsConsole = false;
    Host host(type == kPixelConsoleImage ? kConsole : kDesktop);
    host.make = [type](int w, int h) { return MakeDestination(type, w, h); };
    GWorldPtr world = World(32, kW, kH);
    PixMapHandle pm = GetGWorldPixMap(world);
    ASSERT_TRUE(LockPixels(pm));
    auto* base = reinterpret_cast<uint8_t*>(GetPixBaseAddr(pm));
    const int32_t stride = GetPixRowBytes(pm);
    std::vector<uint32_t> expected;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        // Each channel follows its own pattern, so mixed-up channels or shifted pixels can't match
        // by chance over a row. Alpha reaches 36 * 7 + 2 = 254 and stays within a byte; red wraps,
        // at x = 20 from 261 to 5.
        const uint8_t a = uint8_t(x * 7 + y), r = uint8_t(x * 13 + 1), g = uint8_t(y * 29 + x), b = uint8_t(255 - x);
        const uint8_t px[4] = {a, r, g, b};
        std::memcpy(base + y * stride + x * 4, px, 4);
        const uint32_t rgb = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
        // Odd types hold alpha last, even ones first. Pixel x = 1, y = 0 has a = 7, r = 14, g = 1,
        // b = 254 and becomes 0x0E01FE07 in type 1, 0x070E01FE in type 2, and 0x7C0E01FE for the
        // console, where 127 - 3 = 124 = 0x7C.
        expected.push_back(type == kPixelConsoleImage ? uint32_t(127 - (a >> 1)) << 24 | rgb
                           : type & 1                 ? rgb << 8 | a
                                                      : uint32_t(a) << 24 | rgb);
      }
    UnlockPixels(pm);
    ASSERT_NE(REALBuildPictureFromGWorld(world, true), nullptr);
    EXPECT_EQ(Pixels(*host.pictures.back()), expected);
  }
}

TEST_F(Editor, ConversionKeepsEachPixelInPlace) {
  // Distinct pixels, a padded source stride and a padded destination stride.
  Host host(kDesktop);
  host.make = [](int w, int h) { return scripted::desktop_picture(w, h, kCGImageAlphaPremultipliedFirst); };
  GWorldPtr world = World(32, 2, 2);
  PixMapHandle pm = GetGWorldPixMap(world);
  ASSERT_TRUE(LockPixels(pm));
  auto* base = reinterpret_cast<uint8_t*>(GetPixBaseAddr(pm));
  const int32_t stride = GetPixRowBytes(pm);
  std::memset(base, 0xEE, size_t(stride) * 2);
  const uint32_t source[2][2] = {{0xFF010203, 0xFF040506}, {0xFF070809, 0xFF0A0B0C}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      const uint32_t v = source[y][x];
      // The bytes are laid down as alpha, red, green, blue in address order. Copying the integer
      // itself would reverse them on a little-endian machine.
      const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
      std::memcpy(base + y * stride + x * 4, b, 4);
    }
  UnlockPixels(pm);
  // Passing false keeps the world with the caller, which is why it is disposed of below.
  ASSERT_NE(REALBuildPictureFromGWorld(world, false), nullptr);
  EXPECT_EQ(Pixels(*host.pictures.back()), (std::vector<uint32_t>{0xFF010203, 0xFF040506, 0xFF070809, 0xFF0A0B0C}));
  DisposeGWorld(world);
}

TEST_F(Editor, ConversionFailures) {
  Host host(kDesktop);
  host.make = [](int w, int h) { return scripted::desktop_picture(w, h, kCGImageAlphaPremultipliedFirst); };

  pt::clear_calls();
  EXPECT_EQ(REALBuildPictureFromGWorld(nullptr, true), nullptr);
  // With no world there is nothing to dispose of, even though disposal was asked for.
  EXPECT_EQ(pt::count_calls("DisposeGWorld"), 0);

  // 16 bits per pixel: refused before the pixels are locked; disposed as asked.
  GWorldPtr world = World(16, 4, 4);
  // Cleared after the world is created, so the counts below hold only what the conversion did.
  pt::clear_calls();
  EXPECT_EQ(REALBuildPictureFromGWorld(world, true), nullptr);
  EXPECT_EQ(pt::count_calls("LockPixels"), 0);
  // Disposal is owed on failure too when it was asked for; the caller has given the world away and
  // won't do it.
  EXPECT_EQ(pt::count_calls("DisposeGWorld"), 1);
  EXPECT_EQ(pt::live("gworld"), 0);

  // No picture from the host: the lock is given back, the world kept.
  host.make = nullptr;
  world = World(32, 4, 4);
  pt::clear_calls();
  EXPECT_EQ(REALBuildPictureFromGWorld(world, false), nullptr);
  // The pixels were locked although no picture came, so this failure path has a lock to undo,
  // unlike the one for an unsupported depth.
  EXPECT_EQ(pt::count_calls("LockPixels"), 1);
  EXPECT_EQ(pt::count_calls("UnlockPixels"), 1);
  EXPECT_EQ(pt::count_calls("DisposeGWorld"), 0);
  DisposeGWorld(world);
}

}  // namespace
