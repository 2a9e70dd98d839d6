/*
 * Creates off-screen graphics worlds in four pixel formats, draws into them and compares the raw
 * bytes in memory. Drawing goes through one shared current port: SetGWorld selects it, and
 * BackColor and EraseRect then act on whatever is selected, so the order of calls matters. Depth,
 * row size, base address and locks are reached through the pixel map handle of a world, while
 * qd::info gives the same facts directly for cross-checking. Null, foreign and disposed pointers
 * must be turned away without effect. Tests dispose the worlds they make, because the fixture
 * reports live ones.
 */
#include <platform/base.h>
#include <platform/quickdraw.h>

#include <array>
#include <vector>

#include "fixture.h"
#include "platform/src/qd_exports.h"
#include "platform/src/qd_internal.h"

namespace qd = capvox::platform::qd;

namespace {

using GWorlds = PlatformTest;

// Used as EXPECT_TRUE(a == b), where the operator is looked up in this file. EXPECT_EQ would
// compare inside gtest's templates, which don't see an operator in this unnamed namespace.
bool operator==(const Rect& a, const Rect& b) {
  return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}

struct Format {
  OSType format;
  int bytes;
};
// For these four formats the number is also the depth in bits, so bytes is format / 8 and the
// tests can compare GetPixDepth with the format itself.
constexpr Format kFormats[] = {{32, 4}, {24, 3}, {16, 2}, {8, 1}};

TEST_F(GWorlds, EveryFormatHasPaddedZeroedRowsAndItsBounds) {
  const Rect bounds{10, 20, 50, 121};  // 101 x 40, not at the origin
  for (auto [format, bytes] : kFormats) {
    SCOPED_TRACE(format);
    GWorldPtr gw = nullptr;
    ASSERT_EQ(QTNewGWorld(&gw, format, &bounds, nullptr, nullptr, 0), noErr);
    ASSERT_NE(gw, nullptr);
    // Starts with values unlike the bounds, so a call that wrote nothing would be noticed.
    Rect r{1, 1, 1, 1};
    EXPECT_EQ(CapvoxQD_GetPortBounds(gw, &r), &r);
    EXPECT_TRUE(r == bounds);
    PixMapHandle pm = CapvoxQD_GetGWorldPixMap(gw);
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(CapvoxQD_GetPixDepth(pm), int16_t(format));
    int32_t rowBytes = CapvoxQD_GetPixRowBytes(pm);
    // A row needs room for its pixels and at least 16 bytes of padding: 404 + 16 = 420 for 32
    // bits, 101 + 16 = 117 for 8 bits. More is allowed, so later code must step by rowBytes and
    // not by width.
    EXPECT_GE(rowBytes, 101 * bytes + 16);
    auto* base = reinterpret_cast<uint8_t*>(CapvoxQD_GetPixBaseAddr(pm));
    ASSERT_NE(base, nullptr);
    // Covers the padding as well as the pixels, and stops at the first wrong byte instead of
    // reporting thousands.
    for (int32_t i = 0; i < rowBytes * 40; ++i) ASSERT_EQ(base[i], 0) << i;

    qd::GWorldInfo info{};
    ASSERT_TRUE(qd::info(gw, &info));
    EXPECT_EQ(info.base, base);
    EXPECT_EQ(info.rowBytes, rowBytes);
    EXPECT_EQ(info.width, 101);
    EXPECT_EQ(info.height, 40);
    EXPECT_EQ(info.depth, int16_t(format));
    EXPECT_TRUE(info.bounds == bounds);
    EXPECT_EQ(pt::live("gworld"), 1);
    CapvoxQD_DisposeGWorld(gw);
  }
}

TEST_F(GWorlds, BadArgumentsAreParamErr) {
  const Rect good{0, 0, 4, 4};
  struct Case {
    const char* what;
    OSType format;
    Rect bounds;
  };
  // Rect fields run top, left, bottom, right. So {0, 0, 0, 10} has no height, {0, 10, 5, 0} is 0 -
  // 10 = -10 wide, and {8, 0, 2, 4} is 2 - 8 = -6 high. The last two cases have good bounds,
  // leaving the format as the only reason to refuse.
  const Case cases[] = {
      {"empty", 32, {0, 0, 0, 10}},       {"negative width", 32, {0, 10, 5, 0}},
      {"negative height", 24, {8, 0, 2, 4}}, {"unknown format", 12, good},
      {"fourcc format", FourCC("ABCD"), good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A non-null start value proves that a failed call clears the output, so callers can't go on
    // with a stale pointer.
    GWorldPtr gw = reinterpret_cast<GWorldPtr>(1);
    EXPECT_EQ(QTNewGWorld(&gw, c.format, &c.bounds, nullptr, nullptr, 0), paramErr);
    EXPECT_EQ(gw, nullptr);
  }
  GWorldPtr gw = nullptr;
  EXPECT_EQ(QTNewGWorld(&gw, 32, nullptr, nullptr, nullptr, 0), paramErr);
  EXPECT_EQ(QTNewGWorld(nullptr, 32, &good, nullptr, nullptr, 0), paramErr);
  EXPECT_EQ(pt::live("gworld"), 0);
}

// EraseRect writes the back colour of the current port, in the port's coordinates,
// clipped to its bounds, and touches neither other pixels nor the row padding.
TEST_F(GWorlds, EraseRectWritesTheBackColour) {
  struct Case {
    OSType format;
    int32_t colour;
    std::vector<uint8_t> pixel;
  };
  // Expected bytes in memory order: alpha, red, green, blue for 32 bits, and red, green, blue for
  // 24. In 16 bits each channel has five bits, high byte first, so red is 31 << 10 = 0x7C00 and
  // blue 0x001F. In 8 bits the byte is an index, with white 0 and black 255.
  const Case cases[] = {
      {32, whiteColor, {0xFF, 0xFF, 0xFF, 0xFF}}, {32, blackColor, {0xFF, 0, 0, 0}},
      {32, redColor, {0xFF, 0xFF, 0, 0}},         {32, greenColor, {0xFF, 0, 0xFF, 0}},
      {32, blueColor, {0xFF, 0, 0, 0xFF}},        {32, cyanColor, {0xFF, 0, 0xFF, 0xFF}},
      {32, magentaColor, {0xFF, 0xFF, 0, 0xFF}},  {32, yellowColor, {0xFF, 0xFF, 0xFF, 0}},
      {24, redColor, {0xFF, 0, 0}},               {24, whiteColor, {0xFF, 0xFF, 0xFF}},
      {16, redColor, {0x7C, 0x00}},               {16, blueColor, {0x00, 0x1F}},
      {16, whiteColor, {0x7F, 0xFF}},             {8, whiteColor, {0}},
      {8, blackColor, {255}},                     {8, redColor, {35}},
  };
  const Rect bounds{100, 200, 110, 216};  // 16 x 10
  const Rect erase{95, 210, 103, 230};    // hangs over the top and right edges
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " colour " << c.colour);
    GWorldPtr gw = nullptr;
    ASSERT_EQ(QTNewGWorld(&gw, c.format, &bounds, nullptr, nullptr, 0), noErr);
    // The port must be selected before the colours are set, since they are stored in the current
    // port.
    CapvoxQD_SetGWorld(gw, nullptr);
    CapvoxQD_ForeColor(greenColor);  // must not matter
    CapvoxQD_BackColor(c.colour);
    CapvoxQD_EraseRect(&erase);
    qd::GWorldInfo info{};
    ASSERT_TRUE(qd::info(gw, &info));
    const int bpp = c.format / 8;
    for (int y = 0; y < info.height; ++y) {
      const uint8_t* row = info.base + y * info.rowBytes;
      for (int x = 0; x < info.width; ++x) {
        // The erase rectangle clipped to the bounds is rows 100 to 103 and columns 210 to 216.
        // Subtracting the origin (100, 200) gives y 0 to 2 and x 10 to 15.
        bool inside = y < 3 && x >= 10;
        for (int k = 0; k < bpp; ++k)
          ASSERT_EQ(row[x * bpp + k], inside ? c.pixel[k] : 0) << "x " << x << " y " << y;
      }
      for (int i = info.width * bpp; i < info.rowBytes; ++i) ASSERT_EQ(row[i], 0) << "padding " << i;
    }
    CapvoxQD_DisposeGWorld(gw);
  }
}

// Colours belong to a port; a new port starts with black on white.
TEST_F(GWorlds, ColoursArePerPort) {
  // One pixel is enough: at 32 bits its four bytes are the whole visible content.
  const Rect bounds{0, 0, 1, 1};
  GWorldPtr a = nullptr, b = nullptr;
  ASSERT_EQ(QTNewGWorld(&a, 32, &bounds, nullptr, nullptr, 0), noErr);
  ASSERT_EQ(QTNewGWorld(&b, 32, &bounds, nullptr, nullptr, 0), noErr);
  CapvoxQD_SetGWorld(a, nullptr);
  CapvoxQD_BackColor(blueColor);
  CapvoxQD_BackColor(12345);  // not a colour constant: ignored
  // b never gets a back colour, so erasing it shows the default white. Going back to a afterwards
  // shows that its blue survived the switch.
  CapvoxQD_SetGWorld(b, nullptr);
  CapvoxQD_EraseRect(&bounds);
  CapvoxQD_SetGWorld(a, nullptr);
  CapvoxQD_EraseRect(&bounds);
  qd::GWorldInfo ia{}, ib{};
  ASSERT_TRUE(qd::info(a, &ia));
  ASSERT_TRUE(qd::info(b, &ib));
  EXPECT_EQ((std::array{ia.base[0], ia.base[1], ia.base[2], ia.base[3]}), (std::array<uint8_t, 4>{0xFF, 0, 0, 0xFF}));
  EXPECT_EQ((std::array{ib.base[0], ib.base[1], ib.base[2], ib.base[3]}), (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
  CapvoxQD_DisposeGWorld(a);
  CapvoxQD_DisposeGWorld(b);
}

TEST_F(GWorlds, CurrentPortSaveRestoreAndDispose) {
  const Rect bounds{0, 0, 8, 8};
  // Non-null start values show that GetGWorld really stores null when no port has been set since
  // the reset.
  CGrafPtr port = reinterpret_cast<CGrafPtr>(1);
  GDHandle device = reinterpret_cast<GDHandle>(1);
  CapvoxQD_GetGWorld(&port, &device);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(device, nullptr);

  GWorldPtr a = nullptr, b = nullptr;
  ASSERT_EQ(QTNewGWorld(&a, 32, &bounds, nullptr, nullptr, 0), noErr);
  ASSERT_EQ(QTNewGWorld(&b, 8, &bounds, nullptr, nullptr, 0), noErr);
  // This is no real device address. It must be kept and handed back as it is, never followed.
  GDHandle someDevice = reinterpret_cast<GDHandle>(0x1234);
  CapvoxQD_SetGWorld(a, someDevice);
  CGrafPtr savedPort = nullptr;
  GDHandle savedDevice = nullptr;
  CapvoxQD_GetGWorld(&savedPort, &savedDevice);
  EXPECT_EQ(savedPort, a);
  EXPECT_EQ(savedDevice, someDevice);

  CapvoxQD_SetGWorld(b, nullptr);  // a null device is fine
  EXPECT_EQ(qd::current_port(), b);
  int stack = 0;
  CapvoxQD_SetGWorld(reinterpret_cast<CGrafPtr>(&stack), nullptr);  // foreign: ignored
  EXPECT_EQ(qd::current_port(), b);
  // The usual save and restore pattern: port and device go back as the pair that GetGWorld
  // returned.
  CapvoxQD_SetGWorld(savedPort, savedDevice);
  CapvoxQD_GetGWorld(&port, &device);
  EXPECT_EQ(port, a);
  EXPECT_EQ(device, someDevice);
  CapvoxQD_GetGWorld(nullptr, nullptr);  // nowhere to store: nothing happens

  // Disposing the current port must clear both port and device, or the drawing calls below would
  // use freed memory.
  CapvoxQD_DisposeGWorld(a);  // the current port
  CapvoxQD_GetGWorld(&port, &device);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(device, nullptr);
  CapvoxQD_BackColor(redColor);  // no port: must not reach a disposed one
  CapvoxQD_EraseRect(&bounds);

  // b is made current first so that the reset has something to clear. Reset forgets the current
  // port but doesn't free the world, so b must still be disposed.
  CapvoxQD_SetGWorld(b, nullptr);
  pt::reset();
  EXPECT_EQ(qd::current_port(), nullptr);
  CapvoxQD_DisposeGWorld(b);
}

TEST_F(GWorlds, LockCountAndForeignPointers) {
  const Rect bounds{0, 0, 2, 2};
  GWorldPtr gw = nullptr;
  ASSERT_EQ(QTNewGWorld(&gw, 32, &bounds, nullptr, nullptr, 0), noErr);
  PixMapHandle pm = CapvoxQD_GetGWorldPixMap(gw);
  EXPECT_TRUE(CapvoxQD_LockPixels(pm));
  EXPECT_TRUE(CapvoxQD_LockPixels(pm));
  // Locks are counted, so two locks need two unlocks. The third unlock below must leave the count
  // at 0 rather than -1.
  EXPECT_EQ(qd::lock_count(gw), 2);
  CapvoxQD_UnlockPixels(pm);
  CapvoxQD_UnlockPixels(pm);
  CapvoxQD_UnlockPixels(pm);
  EXPECT_EQ(qd::lock_count(gw), 0);

  // A GWorld pointer is not a pixel map and the other way round; neither is junk.
  int junk[16] = {};
  auto* foreignPort = reinterpret_cast<CGrafPtr>(junk);
  auto* foreignPm = reinterpret_cast<PixMapHandle>(junk);
  for (PixMapHandle p : {PixMapHandle(nullptr), foreignPm, reinterpret_cast<PixMapHandle>(gw)}) {
    EXPECT_EQ(CapvoxQD_GetPixDepth(p), 0);
    EXPECT_EQ(CapvoxQD_GetPixRowBytes(p), 0);
    EXPECT_EQ(CapvoxQD_GetPixBaseAddr(p), nullptr);
    EXPECT_FALSE(CapvoxQD_LockPixels(p));
    CapvoxQD_UnlockPixels(p);
  }
  for (CGrafPtr p : {CGrafPtr(nullptr), foreignPort, reinterpret_cast<CGrafPtr>(pm)}) {
    EXPECT_EQ(CapvoxQD_GetGWorldPixMap(p), nullptr);
    // Starts non-zero to show that a refused port gives an empty rectangle instead of leaving the
    // caller's values in place.
    Rect r{1, 2, 3, 4};
    EXPECT_EQ(CapvoxQD_GetPortBounds(p, &r), &r);
    EXPECT_TRUE(r == (Rect{0, 0, 0, 0}));
    EXPECT_FALSE(qd::info(p, nullptr));
    CapvoxQD_DisposeGWorld(p);
  }
  EXPECT_EQ(CapvoxQD_GetPortBounds(gw, nullptr), nullptr);
  // The real world has survived the DisposeGWorld calls on null, on junk and on its own pixel map.
  EXPECT_EQ(pt::live("gworld"), 1);
  CapvoxQD_DisposeGWorld(gw);
  CapvoxQD_DisposeGWorld(gw);  // already gone: ignored
  EXPECT_EQ(CapvoxQD_GetGWorldPixMap(gw), nullptr);
  for (int i : junk) EXPECT_EQ(i, 0);
}

TEST_F(GWorlds, InjectedFaultAndCallLog) {
  const Rect bounds{1, 2, 3, 4};
  GWorldPtr gw = reinterpret_cast<GWorldPtr>(1);
  pt::fail_next("QTNewGWorld", memFullErr);
  EXPECT_EQ(QTNewGWorld(&gw, 32, &bounds, nullptr, nullptr, 0), memFullErr);
  EXPECT_EQ(gw, nullptr);
  EXPECT_EQ(pt::live("gworld"), 0);
  ASSERT_EQ(QTNewGWorld(&gw, 24, &bounds, nullptr, nullptr, 7), noErr);
  CapvoxQD_SetGWorld(gw, nullptr);
  CapvoxQD_BackColor(whiteColor);
  CapvoxQD_DisposeGWorld(gw);

  auto made = pt::calls_of("QTNewGWorld");
  ASSERT_EQ(made.size(), 2u);
  // The failed attempt is logged too, so the successful call is entry 1. Its values are the
  // format, top, left, bottom, right, the two null pointers as 0, and the flags 7.
  EXPECT_EQ(made[1].values, (std::vector<int64_t>{24, 1, 2, 3, 4, 0, 0, 7}));
  auto back = pt::calls_of("BackColor");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].values, std::vector<int64_t>{whiteColor});
  EXPECT_EQ(pt::count_calls("DisposeGWorld"), 1);
}

}  // namespace
