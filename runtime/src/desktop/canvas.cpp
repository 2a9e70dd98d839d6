// The canvas: a GTK widget that paints the last host picture it was handed, and the
// plain window around one.
#include "desktop/internal.h"

#include <platform/base.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace capvox::host::desktop {

Fit fit(int pw, int ph, int aw, int ah) {
  if (pw <= 0 || ph <= 0 || aw <= 0 || ah <= 0) return {};
  // Whole pixels, so that a picture shown at its own size is not filtered.
  const double scale = std::min(double(aw) / pw, double(ah) / ph);
  const double w = std::max(1.0, std::round(pw * scale)), h = std::max(1.0, std::round(ph * scale));
  return {std::floor((aw - w) / 2), std::floor((ah - h) / 2), w, h};
}

}  // namespace capvox::host::desktop

namespace {

struct CapvoxCanvas {
  GtkWidget parent;
  GdkTexture* texture;
};
struct CapvoxCanvasClass {
  GtkWidgetClass parent_class;
};

G_DEFINE_TYPE(CapvoxCanvas, capvox_canvas, GTK_TYPE_WIDGET)

void capvox_canvas_init(CapvoxCanvas* c) {
  c->texture = nullptr;
  gtk_widget_set_hexpand(GTK_WIDGET(c), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(c), TRUE);
}

void capvox_canvas_dispose(GObject* o) {
  g_clear_object(&reinterpret_cast<CapvoxCanvas*>(o)->texture);
  G_OBJECT_CLASS(capvox_canvas_parent_class)->dispose(o);
}

void capvox_canvas_snapshot(GtkWidget* w, GtkSnapshot* s) {
  auto* c = reinterpret_cast<CapvoxCanvas*>(w);
  const int aw = gtk_widget_get_width(w), ah = gtk_widget_get_height(w);
  const GdkRGBA black = {0, 0, 0, 1};
  if (!c->texture) {
    graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, float(aw), float(ah));
    gtk_snapshot_append_color(s, &black, &all);
    return;
  }
  const auto f = capvox::host::desktop::fit(gdk_texture_get_width(c->texture), gdk_texture_get_height(c->texture),
                                            aw, ah);
  // Only the bands beside the picture are painted black: the picture covers the rest.
  const graphene_rect_t bands[] = {
      GRAPHENE_RECT_INIT(0, 0, float(f.x), float(ah)),
      GRAPHENE_RECT_INIT(float(f.x + f.width), 0, float(aw - f.x - f.width), float(ah)),
      GRAPHENE_RECT_INIT(float(f.x), 0, float(f.width), float(f.y)),
      GRAPHENE_RECT_INIT(float(f.x), float(f.y + f.height), float(f.width), float(ah - f.y - f.height)),
  };
  for (const auto& b : bands)
    if (b.size.width > 0 && b.size.height > 0) gtk_snapshot_append_color(s, &black, &b);
  graphene_rect_t where = GRAPHENE_RECT_INIT(float(f.x), float(f.y), float(f.width), float(f.height));
  gtk_snapshot_append_texture(s, c->texture, &where);
}

void capvox_canvas_measure(GtkWidget* w, GtkOrientation o, int, int* min, int* nat, int*, int*) {
  auto* c = reinterpret_cast<CapvoxCanvas*>(w);
  *min = 16;
  *nat = !c->texture ? 320 : o == GTK_ORIENTATION_HORIZONTAL ? gdk_texture_get_width(c->texture)
                                                             : gdk_texture_get_height(c->texture);
}

void capvox_canvas_class_init(CapvoxCanvasClass* k) {
  G_OBJECT_CLASS(k)->dispose = capvox_canvas_dispose;
  GTK_WIDGET_CLASS(k)->snapshot = capvox_canvas_snapshot;
  GTK_WIDGET_CLASS(k)->measure = capvox_canvas_measure;
  gtk_widget_class_set_css_name(GTK_WIDGET_CLASS(k), "capvox-canvas");
}

// The texture's bytes keep the picture alive: its reference is dropped with them.
void release_picture(gpointer picture) { capvox::host::Object::adopt(static_cast<REALobject>(picture)); }

bool memory_format(uint32_t alpha_info, GdkMemoryFormat* out) {
  switch (alpha_info) {
    case kCGImageAlphaPremultipliedFirst: *out = GDK_MEMORY_A8R8G8B8_PREMULTIPLIED; return true;
    case kCGImageAlphaPremultipliedLast: *out = GDK_MEMORY_R8G8B8A8_PREMULTIPLIED; return true;
    case kCGImageAlphaFirst: *out = GDK_MEMORY_A8R8G8B8; return true;
    case kCGImageAlphaLast: *out = GDK_MEMORY_R8G8B8A8; return true;
    default: return false;  // a skipped byte holds anything: not an alpha to paint with
  }
}

}  // namespace

namespace capvox::host::desktop {

struct Canvas::Impl {
  explicit Impl(Runtime& r) : rt(r) {}
  Runtime& rt;
  GtkWidget* widget = nullptr;
  int width = 0, height = 0;
};

Canvas::Canvas(Runtime& rt) : impl_(std::make_unique<Impl>(rt)) {
  impl_->widget = GTK_WIDGET(g_object_new(capvox_canvas_get_type(), nullptr));
  g_object_ref_sink(impl_->widget);
}

Canvas::~Canvas() {
  if (GtkWidget* parent = gtk_widget_get_parent(impl_->widget); parent && GTK_IS_WINDOW(parent))
    gtk_window_set_child(GTK_WINDOW(parent), nullptr);
  g_object_unref(impl_->widget);
}

GtkWidget* Canvas::widget() const { return impl_->widget; }

void Canvas::show(const Object& picture) {
  auto* c = reinterpret_cast<CapvoxCanvas*>(impl_->widget);
  GdkTexture* texture = nullptr;
  if (picture) {
    Runtime::Pixels px = impl_->rt.pixels(picture);
    GdkMemoryFormat format;
    GBytes* bytes = nullptr;
    if (px.data && memory_format(px.alpha_info, &format)) {
      bytes = g_bytes_new_with_free_func(px.data, px.stride * size_t(px.height), release_picture,
                                         Object(picture).release());
    } else {
      // Console and web pictures keep their rows apart, and a skipped byte is no
      // alpha: read into memory of the texture's own, opaque.
      const auto info = impl_->rt.picture_info(picture);
      std::vector<uint32_t> argb(size_t(info.width) * size_t(info.height));
      impl_->rt.read_pixels(picture, argb.data(), size_t(info.width));
      if (px.data) for (uint32_t& p : argb) p |= 0xFF000000u;
      // 0xAARRGGBB in native order is B, G, R, A in memory on this machine's order.
      format = G_BYTE_ORDER == G_LITTLE_ENDIAN ? GDK_MEMORY_B8G8R8A8 : GDK_MEMORY_A8R8G8B8;
      const size_t n = argb.size() * 4;
      bytes = g_bytes_new_take(g_memdup2(argb.data(), n), n);
      px = {nullptr, info.width, info.height, size_t(info.width) * 4, 0};
    }
    texture = gdk_memory_texture_new(px.width, px.height, format, bytes, px.stride);
    g_bytes_unref(bytes);
  }
  const int w = texture ? gdk_texture_get_width(texture) : 0, h = texture ? gdk_texture_get_height(texture) : 0;
  if (c->texture) g_object_unref(c->texture);
  c->texture = texture;
  if (w != impl_->width || h != impl_->height) gtk_widget_queue_resize(impl_->widget);
  impl_->width = w;
  impl_->height = h;
  gtk_widget_queue_draw(impl_->widget);
}

int Canvas::picture_width() const { return impl_->width; }
int Canvas::picture_height() const { return impl_->height; }

struct Window::Impl {
  Impl(Desktop& d, Runtime& rt) : desktop(d), canvas(rt) {}
  Desktop& desktop;
  Canvas canvas;
  GtkWindow* window = nullptr;
  std::function<bool()> close;
};

Window::Window(Desktop& desktop, const std::string& title, int width, int height)
    : impl_(std::make_unique<Impl>(desktop, desktop.runtime())) {
  if (!desktop.is_open()) throw Error("open the desktop before making a window");
  impl_->window = GTK_WINDOW(gtk_window_new());
  g_object_ref_sink(impl_->window);
  gtk_window_set_title(impl_->window, title.c_str());
  gtk_window_set_default_size(impl_->window, width, height);
  gtk_window_set_child(impl_->window, impl_->canvas.widget());
  gboolean (*close_request)(GtkWindow*, gpointer) = [](GtkWindow*, gpointer p) -> gboolean {
    auto* w = static_cast<Impl*>(p);
    if (w->close && !w->close()) return TRUE;
    if (!w->close) w->desktop.quit();
    return FALSE;
  };
  g_signal_connect(impl_->window, "close-request", G_CALLBACK(close_request), impl_.get());
}

Window::~Window() {
  g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
  gtk_window_destroy(impl_->window);
  g_object_unref(impl_->window);
}

GtkWindow* Window::gtk() const { return impl_->window; }
Canvas& Window::canvas() { return impl_->canvas; }
void Window::present() { gtk_window_present(impl_->window); }
void Window::set_fullscreen(bool on) { on ? gtk_window_fullscreen(impl_->window) : gtk_window_unfullscreen(impl_->window); }
void Window::on_close(std::function<bool()> handler) { impl_->close = std::move(handler); }

}  // namespace capvox::host::desktop
