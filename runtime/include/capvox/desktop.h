// The desktop kind's window system (libcapvox_desktop.so, over GTK 4): GTK's main loop
// on the main thread fires the runtime's timers, so the plug-in's timer Action, SGIdle,
// the data procedure and NewFrame all run there between window events; a canvas
// paints host pictures; the platform's settings dialogs become modal windows.
//
// Only programs that open windows link this library. A desktop runtime without it
// still makes and reads desktop pictures, with no display.
#pragma once

#include <capvox/host.h>

#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

namespace capvox::host::desktop {

// The display, the event loop and the settings dialogs of one desktop runtime.
class Desktop {
 public:
  explicit Desktop(Runtime& rt);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Opens the display and attaches the runtime's timers to GTK's main loop; from then
  // on SGSettingsDialog shows a modal window. False with a one-line reason in *why
  // ("no display: DISPLAY and WAYLAND_DISPLAY are unset") when there is no display.
  bool open(std::string* why);
  bool is_open() const;

  // Runs GTK's main loop, and with it the timers, until quit(). An exception thrown
  // by host code in a timer or an event handler ends the loop and is rethrown here.
  void run();
  void quit();

  // The window the settings dialogs are modal over (default: none, a window of their own).
  void set_dialog_parent(GtkWindow* parent);

  Runtime& runtime() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Where a picture of `pw` x `ph` lies in an area of `aw` x `ah` when scaled to fit with
// its aspect kept and centred: the bands left over are the background.
struct Fit {
  double x = 0, y = 0, width = 0, height = 0;
};
Fit fit(int pw, int ph, int aw, int ah);

// A widget that paints the host picture it was last handed, scaled to fit with its
// aspect kept, on black. A desktop picture's pixels pass once, byte-swapped, into
// memory of the renderer's own layout that the canvas keeps and reuses (a cairo
// surface on the cairo renderer, a texture's buffer on the others), so a frame costs
// one pass and no frame-sized allocation; the picture itself is not kept. Console and
// web pictures are read the same way. Make it after Desktop::open.
class Canvas {
 public:
  explicit Canvas(Runtime& rt);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // The GTK widget, to be put in a window or a layout; it lives as long as the canvas.
  GtkWidget* widget() const;
  // Shows `picture` from the next paint on (a repaint is queued); nil clears to black.
  void show(const Object& picture);
  // The size the canvas asks of its window (its natural size), so that a window opens
  // at the picture's size; until set, the size of the picture shown.
  void set_natural_size(int width, int height);
  // The size of the picture shown (0 x 0 for none).
  int picture_width() const;
  int picture_height() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A top-level window holding a canvas, for programs that need nothing more.
class Window {
 public:
  Window(Desktop& desktop, const std::string& title, int width, int height);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  GtkWindow* gtk() const;
  Canvas& canvas();
  void present();
  void set_fullscreen(bool on);
  // Called when the user closes the window; return false to keep it open. The
  // default closes it and quits the desktop's loop.
  void on_close(std::function<bool()> handler);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace capvox::host::desktop

#pragma GCC visibility pop
