// The desktop window system where no display is needed: how a picture is fitted, and
// what opening the display says when it cannot.
#include <capvox/desktop.h>

#include <gtest/gtest.h>

#include <cstdlib>

// In a sanitizer build, what fontconfig keeps until the process ends (GTK 4 starts it
// even when no display opens, and has no way to free it) is no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using capvox::host::desktop::Desktop;
using capvox::host::desktop::Fit;
using capvox::host::desktop::fit;

TEST(DesktopFit, KeepsTheAspectInWholePixelsCentred) {
  struct Case {
    int pw, ph, aw, ah;
    Fit want;
  } cases[] = {
      {640, 480, 1280, 720, {160, 0, 960, 720}},     // 4:3 in 16:9: bands left and right
      {1280, 720, 1280, 720, {0, 0, 1280, 720}},     // its own size: not scaled
      {1280, 720, 700, 585, {0, 95, 700, 394}},      // 16:9 in a taller area: bands above and below
      {1920, 1080, 640, 360, {0, 0, 640, 360}},      // scaled down
      {640, 480, 1, 1, {0, 0, 1, 1}},                // never below one pixel
      {0, 480, 640, 480, {}}, {640, 480, 0, 480, {}},  // nothing to show, or nowhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pw) + "x" + std::to_string(c.ph) + " in " + std::to_string(c.aw) + "x" +
                 std::to_string(c.ah));
    const Fit f = fit(c.pw, c.ph, c.aw, c.ah);
    EXPECT_EQ(f.x, c.want.x);
    EXPECT_EQ(f.y, c.want.y);
    EXPECT_EQ(f.width, c.want.width);
    EXPECT_EQ(f.height, c.want.height);
  }
}

TEST(DesktopOpen, SaysWhyInOneLine) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  {
    capvox::host::Runtime rt;  // the desktop kind by default
    Desktop d(rt);
    std::string why;
    EXPECT_FALSE(d.open(&why));
    EXPECT_EQ(why, "no display: DISPLAY and WAYLAND_DISPLAY are unset");
    EXPECT_FALSE(d.is_open());
    EXPECT_THROW(d.run(), capvox::host::Error);
  }
  capvox::host::Options console;
  console.kind = capvox::host::AppKind::Console;
  capvox::host::Runtime rt(console);
  Desktop d(rt);
  std::string why;
  EXPECT_FALSE(d.open(&why));
  EXPECT_EQ(why, "the runtime is not of the desktop kind");
}

}  // namespace
