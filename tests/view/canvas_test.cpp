// The desktop window system in a program of the test's own, on Xvfb: a window with a
// canvas shows a desktop picture in its true colours, scaled to fit with its aspect
// kept, and the runtime's timers fire in GTK's loop.
#include "view/display.h"

#include <capvox/desktop.h>
#include <capvox/host.h>

#include <gtest/gtest.h>

#include <glib.h>

// In a sanitizer build, what fontconfig keeps until the process ends (GTK 4 has no
// way to free it) is no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace view_test {
namespace {

using capvox::host::Object;
using capvox::host::Runtime;
using namespace capvox::host::desktop;

// Left half red, right half blue, in the picture's own layout (alpha first).
Object TwoColours(Runtime& rt, int w, int h) {
  Object pic = rt.picture(w, h);
  const auto px = rt.pixels(pic);
  EXPECT_NE(px.data, nullptr);
  for (int y = 0; y < h; ++y) {
    auto* row = const_cast<uint8_t*>(px.data) + size_t(y) * px.stride;
    for (int x = 0; x < w; ++x) {
      const bool left = x < w / 2;
      uint8_t* p = row + 4 * x;
      p[0] = 0xFF, p[1] = left ? 0xE0 : 0x10, p[2] = 0x20, p[3] = left ? 0x10 : 0xE0;
    }
  }
  return pic;
}

TEST(Canvas, ShowsAPictureInItsColoursAspectKept) {
  Display display;
  if (!display.ok()) GTEST_SKIP() << "no display to open windows on: " << display.why();
  setenv("DISPLAY", display.name().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GTK_A11Y", "none", 1);
  Runtime rt;
  Desktop desktop(rt);
  std::string why;
  ASSERT_TRUE(desktop.open(&why)) << why;
  {
    Window window(desktop, "Canvas test", 480, 240);  // wider than 4:3: bands left and right
    window.canvas().show(TwoColours(rt, 160, 120));
    EXPECT_EQ(window.canvas().picture_width(), 160);
    window.present();
    gboolean (*stop)(gpointer) = [](gpointer d) -> gboolean {
      static_cast<Desktop*>(d)->quit();
      return G_SOURCE_REMOVE;
    };
    g_timeout_add(800, stop, &desktop);
    desktop.run();
    const auto w = display.find("Canvas test", 5);
    ASSERT_NE(w.id, 0u);
    const Shot s = display.shot();
    // The canvas fills the window (no title bar without a window manager); the
    // picture is 4:3 in its middle, red then blue, black beside it.
    const Fit f = fit(160, 120, w.width, w.height);
    ASSERT_GT(f.x, 10);
    auto at = [&](double fx, double fy) { return s.at(w.x + int(fx), w.y + int(fy)); };
    const uint32_t red = at(f.x + f.width / 4, f.y + f.height / 2), blue = at(f.x + 3 * f.width / 4, f.y + f.height / 2);
    EXPECT_GT(R(red), 200) << std::hex << red;
    EXPECT_LT(B(red), 40) << std::hex << red;
    EXPECT_GT(B(blue), 200) << std::hex << blue;
    EXPECT_LT(R(blue), 40) << std::hex << blue;
    EXPECT_EQ(at(f.x / 2, f.y + f.height / 2), 0u);
    EXPECT_EQ(at(f.x + f.width + f.x / 2, f.y + f.height / 2), 0u);
  }
}

}  // namespace
}  // namespace view_test
