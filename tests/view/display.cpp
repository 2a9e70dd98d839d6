// Screenshots read from the X server; Xlib's macros stay in this file.
#include "view/display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace view_test {

void* Display::open_x(const std::string& name) { return XOpenDisplay(name.c_str()); }

void Display::close_x(void* x) {
  if (x) XCloseDisplay(static_cast<::Display*>(x));
}

Shot Display::shot() const {
  Shot s;
  auto* x = static_cast<::Display*>(x_);
  const ::Window root = DefaultRootWindow(x);
  XWindowAttributes a;
  XGetWindowAttributes(x, root, &a);
  XImage* img = XGetImage(x, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!img) return s;
  s.width = a.width;
  s.height = a.height;
  s.px.resize(size_t(s.width) * size_t(s.height));
  for (int y = 0; y < s.height; ++y)
    for (int col = 0; col < s.width; ++col)
      s.px[size_t(y) * size_t(s.width) + size_t(col)] = uint32_t(XGetPixel(img, col, y)) & 0xFFFFFF;
  XDestroyImage(img);
  return s;
}

}  // namespace view_test
