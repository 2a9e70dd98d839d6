// What the desktop's parts share.
#pragma once

#include <capvox/desktop.h>

#include <exception>

typedef struct _GSource GSource;

namespace capvox::platform {
struct SettingsDialog;
}

namespace capvox::host::desktop {

struct Desktop::Impl {
  explicit Impl(Runtime& r) : rt(r) {}
  Runtime& rt;
  GSource* source = nullptr;  // the timers; set once the display is open
  bool running = false;
  std::exception_ptr pending;
  GtkWindow* dialog_parent = nullptr;
};

// The platform's settings dialog as a modal window; the timers go on firing while it
// is open. True for OK.
bool run_settings_dialog(platform::SettingsDialog& d, GtkWindow* parent);

}  // namespace capvox::host::desktop
