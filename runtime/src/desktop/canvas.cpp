// The canvas: a GTK widget that paints the last host picture it was handed, and the
// plain window around one.
#include "desktop/internal.h"

#include <platform/base.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The picture is held either as a texture, or, where the window's renderer is cairo,
// in one of a few cairo surfaces of the renderer's own layout, painted as they are:
// GTK 4.8's cairo renderer converts a texture's every pixel through floats, which
// cost more than the rest of a frame's way to the screen.
struct CapvoxCanvas {
  GtkWidget parent;
  GdkTexture* texture;
  cairo_surface_t* surfaces[3];  // in turn: a surface painted last may still be referred to
  int current;                   // the surface shown; -1: the texture is
  int natural[2];                // asked for; 0: the picture's size
};
struct CapvoxCanvasClass {
  GtkWidgetClass parent_class;
};

G_DEFINE_TYPE(CapvoxCanvas, capvox_canvas, GTK_TYPE_WIDGET)

void capvox_canvas_init(CapvoxCanvas* c) {
  c->texture = nullptr;
  for (auto& sf : c->surfaces) sf = nullptr;
  c->current = -1;
  c->natural[0] = c->natural[1] = 0;
  gtk_widget_set_hexpand(GTK_WIDGET(c), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(c), TRUE);
}

void capvox_canvas_dispose(GObject* o) {
  auto* c = reinterpret_cast<CapvoxCanvas*>(o);
  g_clear_object(&c->texture);
  for (auto& sf : c->surfaces) g_clear_pointer(&sf, cairo_surface_destroy);
  G_OBJECT_CLASS(capvox_canvas_parent_class)->dispose(o);
}

// The size of what is shown: the texture's or the surface's.
bool shown_size(const CapvoxCanvas* c, int* w, int* h) {
  if (c->current >= 0) {
    *w = cairo_image_surface_get_width(c->surfaces[c->current]);
    *h = cairo_image_surface_get_height(c->surfaces[c->current]);
    return true;
  }
  if (!c->texture) return false;
  *w = gdk_texture_get_width(c->texture);
  *h = gdk_texture_get_height(c->texture);
  return true;
}

void capvox_canvas_snapshot(GtkWidget* w, GtkSnapshot* s) {
  auto* c = reinterpret_cast<CapvoxCanvas*>(w);
  const int aw = gtk_widget_get_width(w), ah = gtk_widget_get_height(w);
  const GdkRGBA black = {0, 0, 0, 1};
  int pw, ph;
  if (!shown_size(c, &pw, &ph)) {
    graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, float(aw), float(ah));
    gtk_snapshot_append_color(s, &black, &all);
    return;
  }
  const auto f = capvox::host::desktop::fit(pw, ph, aw, ah);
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
  if (c->current < 0) return gtk_snapshot_append_texture(s, c->texture, &where);
  cairo_t* cr = gtk_snapshot_append_cairo(s, &where);
  cairo_translate(cr, f.x, f.y);
  const bool scaled = int(f.width) != pw || int(f.height) != ph;
  if (scaled) cairo_scale(cr, f.width / pw, f.height / ph);
  cairo_set_source_surface(cr, c->surfaces[c->current], 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), scaled ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
}

bool cairo_renderer(GtkWidget* w) {
  GtkNative* native = gtk_widget_get_native(w);
  GskRenderer* r = native ? gtk_native_get_renderer(native) : nullptr;
  return r && G_TYPE_CHECK_INSTANCE_TYPE(r, GSK_TYPE_CAIRO_RENDERER);
}

void capvox_canvas_measure(GtkWidget* w, GtkOrientation o, int, int* min, int* nat, int*, int*) {
  auto* c = reinterpret_cast<CapvoxCanvas*>(w);
  const bool across = o == GTK_ORIENTATION_HORIZONTAL;
  *min = 16;
  int pw, ph;
  if (c->natural[across ? 0 : 1] > 0)
    *nat = c->natural[across ? 0 : 1];
  else if (shown_size(c, &pw, &ph))
    *nat = across ? pw : ph;
  else
    *nat = across ? 320 : 240;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) int swap_row_avx2(const uint8_t* s, uint8_t* d, int width, uint32_t alpha) {
  const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                         11, 10, 9, 8, 15, 14, 13, 12);
  const __m256i a = _mm256_set1_epi32(int32_t(alpha));
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * x), _mm256_or_si256(_mm256_shuffle_epi8(v, order), a));
  }
  return x;
}
#endif

void capvox_canvas_class_init(CapvoxCanvasClass* k) {
  G_OBJECT_CLASS(k)->dispose = capvox_canvas_dispose;
  GTK_WIDGET_CLASS(k)->snapshot = capvox_canvas_snapshot;
  GTK_WIDGET_CLASS(k)->measure = capvox_canvas_measure;
  gtk_widget_class_set_css_name(GTK_WIDGET_CLASS(k), "capvox-canvas");
}

// Frame-sized buffers the textures are made over, handed back when GTK drops a
// texture, so that showing a frame allocates none once two or three are in use.
struct Buffers {
  struct Buffer {
    std::shared_ptr<Buffers> owner;
    std::vector<uint8_t> bytes;
  };
  std::vector<std::unique_ptr<Buffer>> free;
  Buffer* take(const std::shared_ptr<Buffers>& self, size_t size) {
    for (auto it = free.begin(); it != free.end(); ++it)
      if ((*it)->bytes.size() == size) {
        Buffer* b = it->release();
        free.erase(it);
        b->owner = self;
        return b;
      }
    auto* b = new Buffer{self, std::vector<uint8_t>(size)};
    return b;
  }
  static void give_back(gpointer p) {
    auto* b = static_cast<Buffer*>(p);
    std::shared_ptr<Buffers> owner = std::move(b->owner);
    if (owner->free.size() < 4) owner->free.emplace_back(b);
    else delete b;
  }
};

// A desktop picture's rows, alpha first (A, R, G, B in memory), into GDK's own layout
// (B, G, R, A on a little-endian machine), which its renderers take without a
// conversion of their own: a byte swap of each pixel.
// A skipped byte holds anything: `opaque` sets it.
void swap_row(const uint8_t* s, uint8_t* d, int width, bool opaque) {
  int x = 0;
  const uint32_t alpha = opaque ? 0xFF000000u : 0;
#if defined(__x86_64__)
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  if (avx2) x = swap_row_avx2(s, d, width, alpha);
#endif
  for (; x < width; ++x) {
    uint32_t v;
    std::memcpy(&v, s + 4 * x, 4);
    v = __builtin_bswap32(v) | alpha;
    std::memcpy(d + 4 * x, &v, 4);
  }
}

}  // namespace

namespace capvox::host::desktop {

struct Canvas::Impl {
  explicit Impl(Runtime& r) : rt(r) {}
  Runtime& rt;
  GtkWidget* widget = nullptr;
  int width = 0, height = 0;
  std::shared_ptr<Buffers> buffers = std::make_shared<Buffers>();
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
  const bool little = G_BYTE_ORDER == G_LITTLE_ENDIAN;
  int w = 0, h = 0;
  GdkTexture* texture = nullptr;
  int current = -1;
  if (picture) {
    const Runtime::Pixels px = impl_->rt.pixels(picture);
    w = px.width;
    h = px.height;
    // The frames' own layout, alpha first: one byte swap a pixel into the renderer's.
    const bool frame = px.data && little && (px.alpha_info == kCGImageAlphaPremultipliedFirst ||
                                             px.alpha_info == kCGImageAlphaNoneSkipFirst);
    const bool opaque = px.alpha_info == kCGImageAlphaNoneSkipFirst;
    if (frame && cairo_renderer(impl_->widget)) {
      current = (c->current + 1) % int(std::size(c->surfaces));
      cairo_surface_t*& sf = c->surfaces[current];
      if (sf && (cairo_image_surface_get_width(sf) != w || cairo_image_surface_get_height(sf) != h))
        g_clear_pointer(&sf, cairo_surface_destroy);
      if (!sf) sf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_surface_flush(sf);
      uint8_t* d = cairo_image_surface_get_data(sf);
      const size_t stride = size_t(cairo_image_surface_get_stride(sf));
      for (int y = 0; y < h; ++y) swap_row(px.data + size_t(y) * px.stride, d + size_t(y) * stride, w, opaque);
      cairo_surface_mark_dirty(sf);
    } else {
      Buffers::Buffer* buf = impl_->buffers->take(impl_->buffers, size_t(w) * size_t(h) * 4);
      GdkMemoryFormat format = GDK_MEMORY_B8G8R8A8_PREMULTIPLIED;
      if (frame) {
        for (int y = 0; y < h; ++y)
          swap_row(px.data + size_t(y) * px.stride, buf->bytes.data() + size_t(y) * size_t(w) * 4, w, opaque);
      } else {
        // Other layouts, and console and web pictures (whose rows lie apart): read as
        // 0xAARRGGBB words, which are B, G, R, A in memory on a little-endian machine.
        const auto info = impl_->rt.picture_info(picture);
        if (size_t(info.width) * size_t(info.height) * 4 != buf->bytes.size()) {
          Buffers::give_back(buf);
          w = info.width;
          h = info.height;
          buf = impl_->buffers->take(impl_->buffers, size_t(w) * size_t(h) * 4);
        }
        auto* argb = reinterpret_cast<uint32_t*>(buf->bytes.data());
        impl_->rt.read_pixels(picture, argb, size_t(w));
        if (info.has_alpha) format = GDK_MEMORY_B8G8R8A8;  // read_pixels gives straight alpha
        for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
          const uint32_t p = info.has_alpha ? argb[i] : argb[i] | 0xFF000000u;
          argb[i] = little ? p : __builtin_bswap32(p);
        }
      }
      GBytes* bytes = g_bytes_new_with_free_func(buf->bytes.data(), buf->bytes.size(), Buffers::give_back, buf);
      texture = gdk_memory_texture_new(w, h, format, bytes, size_t(w) * 4);
      g_bytes_unref(bytes);
    }
  }
  if (c->texture) g_object_unref(c->texture);
  c->texture = texture;
  c->current = current;
  if (w != impl_->width || h != impl_->height) gtk_widget_queue_resize(impl_->widget);
  impl_->width = w;
  impl_->height = h;
  gtk_widget_queue_draw(impl_->widget);
}

void Canvas::set_natural_size(int width, int height) {
  auto* c = reinterpret_cast<CapvoxCanvas*>(impl_->widget);
  c->natural[0] = std::max(width, 0);
  c->natural[1] = std::max(height, 0);
  gtk_widget_queue_resize(impl_->widget);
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
