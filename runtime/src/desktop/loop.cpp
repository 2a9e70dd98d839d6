// The desktop's event loop: the runtime's timers as a GLib source on GTK's main
// context, so timers, capture and window events share the main thread.
#include "desktop/internal.h"

#include <platform/clock.h>
#include <platform/dialogs.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace capvox::host::desktop {

namespace {

// Waits on the platform clock, which the timers' due times are read on.
struct TimerSource {
  GSource base;
  Desktop::Impl* owner;
};

int64_t wait_us(Runtime& rt) {
  auto next = rt.next_timer();
  if (!next) return -1;
  const int64_t wait = next->count() - platform::clock::now().count();
  return wait > 0 ? wait : 0;
}

gboolean source_prepare(GSource* s, gint* timeout) {
  const int64_t wait = wait_us(reinterpret_cast<TimerSource*>(s)->owner->rt);
  // Milliseconds rounded up: waking before the due time would only loop once more.
  *timeout = wait < 0 ? -1 : gint((wait + 999) / 1000);
  return wait == 0;
}

gboolean source_check(GSource* s) { return wait_us(reinterpret_cast<TimerSource*>(s)->owner->rt) == 0; }

gboolean source_dispatch(GSource* s, GSourceFunc, gpointer) {
  Desktop::Impl* d = reinterpret_cast<TimerSource*>(s)->owner;
  try {
    d->rt.fire_due_timers();
  } catch (...) {
    // Nothing may unwind through GLib: the loop ends and run() rethrows.
    if (!d->pending) d->pending = std::current_exception();
    d->running = false;
  }
  return G_SOURCE_CONTINUE;
}

bool has_render_node() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

GSourceFuncs kTimerFuncs = {source_prepare, source_check, source_dispatch, nullptr, nullptr, nullptr};

}  // namespace

Desktop::Desktop(Runtime& rt) : impl_(std::make_unique<Impl>(rt)) {}

Desktop::~Desktop() {
  if (impl_->source) {
    platform::set_settings_dialog_handler(nullptr);
    g_source_destroy(impl_->source);
    g_source_unref(impl_->source);
  }
}

bool Desktop::open(std::string* why) {
  auto fail = [&](std::string message) {
    if (why) *why = std::move(message);
    return false;
  };
  if (impl_->source) return true;
  if (impl_->rt.options().kind != AppKind::Desktop) return fail("the runtime is not of the desktop kind");
  // Without a GPU, GTK's GL renderer runs in software and costs several times what
  // its cairo renderer does for a picture a frame (20 against 7 ms a 1280x720 frame
  // in Xvfb, bench/view); a renderer the user chose is kept.
  // Nor is the software GL then loaded, which it would not use.
  if (!std::getenv("GSK_RENDERER") && !has_render_node()) {
    setenv("GSK_RENDERER", "cairo", 0);
    const std::string debug = std::getenv("GDK_DEBUG") ? std::getenv("GDK_DEBUG") : "";
    if (debug.find("gl-disable") == std::string::npos)
      setenv("GDK_DEBUG", (debug.empty() ? "" : debug + ",") .append("gl-disable").c_str(), 1);
  }
  if (!gtk_init_check()) {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!wl || !*wl)) return fail("no display: DISPLAY and WAYLAND_DISPLAY are unset");
    return fail(std::string("cannot open the display ") + (wl && *wl ? wl : x));
  }
  impl_->source = g_source_new(&kTimerFuncs, sizeof(TimerSource));
  reinterpret_cast<TimerSource*>(impl_->source)->owner = impl_.get();
  // A dialog opened from a timer's handler runs a loop of its own, in which the
  // timers must go on firing.
  g_source_set_can_recurse(impl_->source, TRUE);
  g_source_set_name(impl_->source, "capvox timers");
  g_source_attach(impl_->source, nullptr);
  Impl* d = impl_.get();
  platform::set_settings_dialog_handler(
      [d](platform::SettingsDialog& dialog) { return run_settings_dialog(dialog, d->dialog_parent); });
  return true;
}

bool Desktop::is_open() const { return impl_->source != nullptr; }

void Desktop::run() {
  if (!impl_->source) throw Error("the desktop is not open");
  impl_->running = true;
  while (impl_->running) g_main_context_iteration(nullptr, TRUE);
  if (impl_->pending) std::rethrow_exception(std::exchange(impl_->pending, nullptr));
}

void Desktop::quit() {
  impl_->running = false;
  g_main_context_wakeup(nullptr);
}

void Desktop::set_dialog_parent(GtkWindow* parent) { impl_->dialog_parent = parent; }

Runtime& Desktop::runtime() const { return impl_->rt; }

}  // namespace capvox::host::desktop
