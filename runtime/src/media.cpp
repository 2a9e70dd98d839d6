// Pictures (bitmap contexts on desktop hosts, true-colour GD images on console and web
// hosts), folder items over real paths, memory blocks and movies.
#include "internal.h"

#include <platform/base.h>

#include <gd.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace capvox::host::detail {

namespace {

bool alpha_carrying(uint32_t info) { return info >= kCGImageAlphaPremultipliedLast && info <= kCGImageAlphaFirst; }

// A console program that reads every frame makes and drops a frame-sized image each
// time; libgd allocates it row by row, and the allocator hands the memory back to the
// system and faults it in again. So a few released images are kept and handed out
// again, each reset to the record it had when libgd made it and cleared to black.
class ImagePool {
 public:
  ImagePool() { kept_.reserve(kMaxKept); }
  gdImagePtr take(int w, int h) {
    std::lock_guard lock(mutex_);
    const gdImage* fresh = fresh_of(w, h);
    if (!fresh) return nullptr;
    for (size_t i = 0; i < kept_.size(); ++i) {
      gdImagePtr img = kept_[i];
      if (img->sx != w || img->sy != h) continue;
      kept_.erase(kept_.begin() + std::ptrdiff_t(i));
      int** rows = img->tpixels;
      std::memcpy(img, fresh, sizeof *fresh);
      img->tpixels = rows;
      for (int y = 0; y < h; ++y) std::memset(rows[y], 0, size_t(w) * sizeof(int));
      return img;
    }
    return nullptr;
  }
  gdImagePtr make(int w, int h) {
    gdImagePtr img = gdImageCreateTrueColor(w, h);
    std::lock_guard lock(mutex_);
    if (img && !fresh_of(w, h) && fresh_.size() < kMaxSizes) fresh_.push_back(*img);
    return img;
  }
  void give_back(gdImagePtr img) {
    std::unique_lock lock(mutex_);
    // Only an image that owns nothing but its rows can be reset by a copy of the record.
    if (kept_.size() < kMaxKept && img->trueColor && img->tpixels && !img->pixels && !img->polyInts &&
        !img->style && fresh_of(img->sx, img->sy)) {
      kept_.push_back(img);
      return;
    }
    lock.unlock();
    gdImageDestroy(img);
  }

 private:
  static constexpr size_t kMaxKept = 2, kMaxSizes = 8;
  const gdImage* fresh_of(int w, int h) const {
    for (const gdImage& f : fresh_)
      if (f.sx == w && f.sy == h) return &f;
    return nullptr;
  }
  std::mutex mutex_;
  std::vector<gdImagePtr> kept_;
  std::vector<gdImage> fresh_;  // the record of a new image of each size, as libgd made it
};

ImagePool& image_pool() {
  static auto* pool = new ImagePool;  // outlives every picture, even those freed at exit
  return *pool;
}

}  // namespace

namespace {
// Records of released pictures; the runtime is used from one thread at a time.
std::mutex g_spare_mutex;
std::vector<void*>& spare_records() {
  static auto* v = new std::vector<void*>;  // outlives pictures freed at exit
  return *v;
}
}  // namespace

void* PictureNative::operator new(size_t size) {
  {
    std::lock_guard lock(g_spare_mutex);
    auto& spare = spare_records();
    if (size == sizeof(PictureNative) && !spare.empty()) {
      void* p = spare.back();
      spare.pop_back();
      return p;
    }
  }
  return ::operator new(size);
}

void PictureNative::operator delete(void* p) {
  {
    std::lock_guard lock(g_spare_mutex);
    auto& spare = spare_records();
    if (spare.capacity() == 0) spare.reserve(16);
    if (spare.size() < spare.capacity()) return spare.push_back(p);
  }
  ::operator delete(p);
}

PictureNative::~PictureNative() {
  if (context) CGContextRelease(static_cast<CGContextRef>(context));
  if (image) image_pool().give_back(static_cast<gdImagePtr>(image));
}

ObjHeader* Impl::new_picture(int32_t w, int32_t h, int32_t depth, std::optional<uint32_t> alpha_info, bool has_alpha,
                             std::string* why) {
  auto fail = [&](const std::string& message) -> ObjHeader* {
    if (why) *why = message;
    return nullptr;
  };
  if (w < 1 || h < 1 || w > 32767 || h > 32767)
    return fail("picture size " + std::to_string(w) + "x" + std::to_string(h) + " out of range");
  const bool desktop = options.kind == AppKind::Desktop;
  if (depth != 32 && depth != 24 && !(desktop && depth == 64))
    return fail("picture depth " + std::to_string(depth) + " is not supported");
  auto* n = new PictureNative;
  if (desktop) {
    // A new picture's context is premultiplied-first, the hosts' usual layout; its
    // alpha byte carries no channel unless asked for. Depth 24 has no alpha byte.
    uint32_t info = alpha_info.value_or(depth == 24 ? kCGImageAlphaNone : kCGImageAlphaPremultipliedFirst);
    if (has_alpha && !alpha_carrying(info)) {
      delete n;
      return fail("alpha info " + std::to_string(info) + " carries no alpha channel");
    }
    // An alpha-only context has no colour space.
    CGColorSpaceRef space = info == kCGImageAlphaOnly ? nullptr : CGColorSpaceCreateDeviceRGB();
    n->context = CGBitmapContextCreate(nullptr, static_cast<size_t>(w), static_cast<size_t>(h), depth == 64 ? 16 : 8,
                                       0, space, info);
    if (space) CGColorSpaceRelease(space);
    if (!n->context) {
      delete n;
      return fail("the platform made no bitmap context (alpha info " + std::to_string(info) + ")");
    }
  } else {
    if (alpha_info) {
      delete n;
      return fail("alpha info applies to desktop pictures only");
    }
    gdImagePtr img = image_pool().take(w, h);
    if (!img) img = image_pool().make(w, h);
    if (!img) {
      delete n;
      return fail("libgd made no image");
    }
    if (has_alpha) {
      gdImageAlphaBlending(img, 0);
      gdImageSaveAlpha(img, 1);
    }
    n->image = img;
  }
  ObjHeader* obj = alloc(picture_cls, n);
  if (!obj) return fail("out of memory");
  auto* d = reinterpret_cast<PictureData*>(data(obj, picture_cls));
  d->width = w;
  d->height = h;
  d->has_alpha = has_alpha;
  return obj;
}

PictureNative* Impl::pic(const void* p) const {
  auto* h = live(p);
  return h && h->cls->is_a(picture_cls) ? static_cast<PictureNative*>(h->native) : nullptr;
}

ObjHeader* Impl::new_folder_item(std::string path, ClassInfo* cls) {
  auto* n = new FolderItemNative;
  n->path = std::move(path);
  return alloc(cls ? cls : folder_cls, n);
}

ObjHeader* Impl::new_memory_block(int32_t size, ClassInfo* cls) {
  if (size < 0) return nullptr;
  auto* n = new MemoryBlockNative;
  // Never empty, so that even a block of 0 bytes has an address.
  n->bytes.assign(static_cast<size_t>(size) + 1, 0);
  ObjHeader* h = alloc(cls ? cls : memblock_cls, n);
  if (h) reinterpret_cast<MemoryBlockData*>(data(h, memblock_cls))->size = size;
  return h;
}

}  // namespace capvox::host::detail

namespace capvox::host {

using namespace detail;

Object Runtime::picture(int width, int height, int depth, std::optional<uint32_t> alpha_info,
                        bool has_alpha_channel) {
  std::string why;
  auto* h = impl_->new_picture(width, height, depth, alpha_info, has_alpha_channel, &why);
  if (!h) throw Error(why);
  return Object::adopt(reinterpret_cast<REALobject>(h));
}

PictureInfo Runtime::picture_info(const Object& pic) const {
  auto* n = impl_->pic(pic.get());
  if (!n) throw Error("not a picture");
  auto* d = reinterpret_cast<PictureData*>(impl_->data(impl_->live(pic.get()), impl_->picture_cls));
  return PictureInfo{d->width, d->height, d->has_alpha};
}

void Runtime::read_pixels(const Object& pic, uint32_t* out, size_t stride) const {
  auto* n = impl_->pic(pic.get());
  if (!n) throw Error("not a picture");
  auto* d = reinterpret_cast<PictureData*>(impl_->data(impl_->live(pic.get()), impl_->picture_cls));
  if (stride < size_t(d->width)) throw Error("row stride " + std::to_string(stride) + " below the picture's width");
  if (!n->image) {
    for (int y = 0; y < d->height; ++y)
      for (int x = 0; x < d->width; ++x) out[size_t(y) * stride + size_t(x)] = pixel(pic, x, y);
    return;
  }
  auto* img = static_cast<gdImagePtr>(n->image);
  for (int y = 0; y < d->height; ++y) {
    const int* row = img->tpixels[y];
    uint32_t* o = out + size_t(y) * stride;
    for (int x = 0; x < d->width; ++x) {
      const uint32_t p = static_cast<uint32_t>(row[x]);
      const uint32_t a = ((127 - ((p >> 24) & 0x7F)) * 255 + 63) / 127;
      o[x] = (a << 24) | (p & 0xFFFFFF);
    }
  }
}

Runtime::Pixels Runtime::pixels(const Object& pic) const {
  auto* n = impl_->pic(pic.get());
  if (!n) throw Error("not a picture");
  auto ctx = static_cast<CGContextRef>(n->context);
  if (!ctx || CGBitmapContextGetBitsPerPixel(ctx) != 32 || CGBitmapContextGetBitsPerComponent(ctx) != 8) return {};
  return Pixels{static_cast<const uint8_t*>(CGBitmapContextGetData(ctx)), int(CGBitmapContextGetWidth(ctx)),
                int(CGBitmapContextGetHeight(ctx)), CGBitmapContextGetBytesPerRow(ctx),
                uint32_t(CGBitmapContextGetAlphaInfo(ctx))};
}

uint32_t Runtime::pixel(const Object& pic, int x, int y) const {
  auto* n = impl_->pic(pic.get());
  if (!n) throw Error("not a picture");
  auto* d = reinterpret_cast<PictureData*>(impl_->data(impl_->live(pic.get()), impl_->picture_cls));
  if (x < 0 || y < 0 || x >= d->width || y >= d->height)
    throw Error("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") outside the picture");
  if (n->image) {
    // GD: 7-bit alpha, 0 opaque, 127 transparent.
    auto* img = static_cast<gdImagePtr>(n->image);
    uint32_t p = static_cast<uint32_t>(img->tpixels[y][x]);
    uint32_t a7 = (p >> 24) & 0x7F;
    uint32_t a = ((127 - a7) * 255 + 63) / 127;
    return (a << 24) | (p & 0xFFFFFF);
  }
  auto ctx = static_cast<CGContextRef>(n->context);
  const auto* row = static_cast<const uint8_t*>(CGBitmapContextGetData(ctx)) +
                    static_cast<size_t>(y) * CGBitmapContextGetBytesPerRow(ctx);
  auto argb = [](uint32_t a, uint32_t r, uint32_t g, uint32_t bl) { return (a << 24) | (r << 16) | (g << 8) | bl; };
  const size_t bpp = CGBitmapContextGetBitsPerPixel(ctx);
  if (bpp == 24) {
    const uint8_t* b = row + static_cast<size_t>(x) * 3;
    return argb(0xFF, b[0], b[1], b[2]);
  }
  if (bpp == 8) return argb(row[x], 0, 0, 0);
  if (bpp != 32) throw Error("pixel() reads 8-bit components only");
  const uint8_t* b = row + static_cast<size_t>(x) * 4;
  switch (CGBitmapContextGetAlphaInfo(ctx) & 7) {
    case kCGImageAlphaPremultipliedLast:
    case kCGImageAlphaLast: return argb(b[3], b[0], b[1], b[2]);
    case kCGImageAlphaPremultipliedFirst:
    case kCGImageAlphaFirst: return argb(b[0], b[1], b[2], b[3]);
    case kCGImageAlphaNoneSkipLast: return argb(0xFF, b[0], b[1], b[2]);
    default: return argb(0xFF, b[1], b[2], b[3]);  // none, skipped first byte
  }
}

Object Runtime::folder_item(const std::string& path) {
  auto* h = impl_->new_folder_item(path);
  if (!h) throw Error("out of memory");
  return Object::adopt(reinterpret_cast<REALobject>(h));
}

std::string Runtime::path(const Object& folder_item) const {
  auto* h = impl_->live(folder_item.get());
  auto* n = h ? dynamic_cast<FolderItemNative*>(h->native) : nullptr;
  if (!n) throw Error("not a folder item");
  return n->path;
}

Object Runtime::memory_block(int32_t size) {
  auto* h = impl_->new_memory_block(size);
  if (!h) throw Error("memory block size " + std::to_string(size) + " refused");
  return Object::adopt(reinterpret_cast<REALobject>(h));
}

std::vector<uint8_t> Runtime::memory_block_bytes(const Object& block) const {
  auto* h = impl_->live(block.get());
  auto* n = h ? dynamic_cast<MemoryBlockNative*>(h->native) : nullptr;
  if (!n) throw Error("not a memory block");
  auto size = static_cast<size_t>(reinterpret_cast<MemoryBlockData*>(impl_->data(h, impl_->memblock_cls))->size);
  return {n->bytes.begin(), n->bytes.begin() + static_cast<std::ptrdiff_t>(size)};
}

void* Runtime::movie(const Object& movie) const {
  auto* h = impl_->live(movie.get());
  auto* n = h ? dynamic_cast<MovieNative*>(h->native) : nullptr;
  if (!n) throw Error("not a movie");
  return n->movie;
}

}  // namespace capvox::host
