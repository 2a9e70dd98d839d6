// Core Graphics bitmap contexts: a block of pixel memory with its layout. The host
// runtime draws desktop pictures into them; the plug-in reads their layout back.
#include <platform/base.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "trace.h"

namespace capvox::platform::cg {
namespace {

// Hands out colour spaces and bitmap contexts as opaque pointers, each registered in a live set
// that is consulted before the pointer is followed, so null or already released handles are
// ignored or answered with zero values. Creating takes a record from a small pool and registers
// it; releasing unregisters it, returns owned pixels and the space reference, then pools the
// record. One process-wide state with a single mutex holds the live sets and pools.
constexpr CGBitmapInfo kAlphaInfoMask = 0x1F;

// The creator holds one reference and each context made with the space holds another.
struct Space {
  long refs = 1;
};

struct Context {
  void* data;
  // True when the pixels were allocated here and go back to the block pool on release; memory
  // passed in by the caller is never freed.
  bool owned;
  size_t width, height, bpc, bpp, rowBytes;
  CGBitmapInfo info;
  // Null for an alpha-only context made without a space.
  Space* space;
};

// A desktop host makes and drops a context for every frame it shows: released
// records, table nodes and pixel blocks are kept for the next ones.
template <typename T>
struct Kept {
  static constexpr size_t kMax = 8;
  std::unordered_set<T*> live;
  // Set nodes taken out of live, reused by add so that registering a pointer needs no new node.
  std::vector<typename std::unordered_set<T*>::node_type> nodes;
  std::vector<T*> records;
  void add(T* p) {
    if (nodes.empty()) return void(live.insert(p));
    auto node = std::move(nodes.back());
    nodes.pop_back();
    node.value() = p;
    live.insert(std::move(node));
  }
  // Only unregisters: the record stays readable until drop. False means p was not live, which is
  // how a second release is caught.
  bool remove(T* p) {
    auto node = live.extract(p);
    if (node.empty()) return false;
    // Reserved once, on the first removal, so later pushes up to kMax do not reallocate.
    if (nodes.capacity() == 0) nodes.reserve(kMax), records.reserve(kMax);
    if (nodes.size() < kMax) nodes.push_back(std::move(node));
    return true;
  }
  template <typename... A>
  T* make(A&&... a) {
    // The result is not live until add. A reused record is assigned afresh, so a Space starts
    // again at one reference.
    if (records.empty()) return new T{std::forward<A>(a)...};
    T* p = records.back();
    records.pop_back();
    *p = T{std::forward<A>(a)...};
    return p;
  }
  void drop(T* p) {
    if (records.size() < kMax)
      records.push_back(p);
    else
      delete p;
  }
};

struct Block {
  void* data;
  size_t size;
};

struct State {
  std::mutex mutex;
  Kept<Space> spaces;
  Kept<Context> contexts;
  std::vector<Block> blocks;  // pixel memory of released contexts
  // Only an exact size matches. Both paths return zeroed memory, so old pixels never show through;
  // null means the allocation failed.
  void* take_block(size_t size) {
    for (size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i].size == size) {
        void* p = blocks[i].data;
        // The last block fills the gap, as order does not matter.
        blocks[i] = blocks.back();
        blocks.pop_back();
        std::memset(p, 0, size);
        return p;
      }
    return std::calloc(1, size);
  }
  // Keeps up to four blocks; one more is freed at once.
  void give_block(void* p, size_t size) {
    if (blocks.capacity() == 0) blocks.reserve(4);
    if (blocks.size() < 4)
      blocks.push_back({p, size});
    else
      std::free(p);
  }
};

State& state() {
  static State* s = new State;
  return *s;
}

// Caller holds the mutex.
void release_space(State& s, Space* sp) {
  // The count drops only for a live space, since the tests before it stop first.
  if (!sp || !s.spaces.live.count(sp) || --sp->refs > 0) return;
  s.spaces.remove(sp);
  s.spaces.drop(sp);
  count_live("cgcolorspace", -1);
}

// Takes the mutex itself, and that mutex is not recursive, so this must not be called with it
// held.
Context* find(CGContextRef c) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto* ctx = reinterpret_cast<Context*>(c);
  return c && s.contexts.live.count(ctx) ? ctx : nullptr;
}

}  // namespace
}  // namespace capvox::platform::cg

using namespace capvox::platform;
using namespace capvox::platform::cg;

extern "C" {

CGColorSpaceRef CGColorSpaceCreateDeviceRGB(void) {
  if (enter("CGColorSpaceCreateDeviceRGB")) return nullptr;
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto* sp = s.spaces.make();
  s.spaces.add(sp);
  count_live("cgcolorspace", 1);
  return reinterpret_cast<CGColorSpaceRef>(sp);
}

void CGColorSpaceRelease(CGColorSpaceRef space) {
  record("CGColorSpaceRelease", {v(space)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A space still used by a context goes from 2 references to 1 here and stays live until that
  // context is released.
  release_space(s, reinterpret_cast<Space*>(space));
}

// Components of 8, 16 or 32 bits; four per pixel with an alpha or skipped byte, three
// without, one for alpha only (no colour space needed then). bytesPerRow 0 asks for
// the packed stride. The context holds its own reference to the colour space.
CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, CGColorSpaceRef space, CGBitmapInfo bitmapInfo) {
  if (enter("CGBitmapContextCreate", {v(data), static_cast<int64_t>(width), static_cast<int64_t>(height),
                                      static_cast<int64_t>(bitsPerComponent), static_cast<int64_t>(bytesPerRow),
                                      v(space), bitmapInfo}))
    return nullptr;
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto* sp = reinterpret_cast<Space*>(space);
  CGBitmapInfo alpha = bitmapInfo & kAlphaInfoMask;
  if (alpha > kCGImageAlphaOnly) return nullptr;
  if (space && !s.spaces.live.count(sp)) return nullptr;
  if (!space && alpha != kCGImageAlphaOnly) return nullptr;
  if (bitsPerComponent != 8 && bitsPerComponent != 16 && bitsPerComponent != 32) return nullptr;
  // With these limits and at most 16 bytes a pixel, the packed stride below cannot overflow.
  if (width == 0 || height == 0 || width > (1u << 20) || height > (1u << 20)) return nullptr;
  size_t components = alpha == kCGImageAlphaNone ? 3 : alpha == kCGImageAlphaOnly ? 1 : 4;
  // For 100 pixels of 8 bits with alpha, 4 components give 32 bits a pixel and 400 bytes a row;
  // without alpha it is 24 bits and 300 bytes.
  size_t bpp = components * bitsPerComponent;
  size_t packed = width * (bpp / 8);
  if (bytesPerRow == 0) bytesPerRow = packed;
  if (bytesPerRow < packed) return nullptr;
  bool owned = data == nullptr;
  if (owned) {
    // The caller may ask for any larger stride, so the total size is checked before multiplying.
    if (bytesPerRow > SIZE_MAX / height) return nullptr;
    data = s.take_block(height * bytesPerRow);
    if (!data) return nullptr;
  }
  // Counted after the last failing return, so a refused call leaves no stray reference.
  if (sp) ++sp->refs;
  // The arguments follow the field order of Context, which is filled as an aggregate.
  auto* ctx = s.contexts.make(data, owned, width, height, bitsPerComponent, bpp, bytesPerRow, bitmapInfo, sp);
  s.contexts.add(ctx);
  count_live("cgcontext", 1);
  return reinterpret_cast<CGContextRef>(ctx);
}

void CGContextRelease(CGContextRef c) {
  record("CGContextRelease", {v(c)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto* ctx = reinterpret_cast<Context*>(c);
  if (!c || !s.contexts.remove(ctx)) return;
  // The same product as at creation, so a next context of equal size finds this block.
  if (ctx->owned) s.give_block(ctx->data, ctx->height * ctx->rowBytes);
  release_space(s, ctx->space);
  // Last, because drop may delete the record that the lines above still read.
  s.contexts.drop(ctx);
  count_live("cgcontext", -1);
}

void* CGBitmapContextGetData(CGContextRef c) {
  Context* ctx = find(c);
  return ctx ? ctx->data : nullptr;
}
size_t CGBitmapContextGetBitsPerPixel(CGContextRef c) {
  Context* ctx = find(c);
  return ctx ? ctx->bpp : 0;
}
size_t CGBitmapContextGetBitsPerComponent(CGContextRef c) {
  Context* ctx = find(c);
  return ctx ? ctx->bpc : 0;
}
size_t CGBitmapContextGetWidth(CGContextRef c) {
  Context* ctx = find(c);
  return ctx ? ctx->width : 0;
}
size_t CGBitmapContextGetHeight(CGContextRef c) {
  Context* ctx = find(c);
  return ctx ? ctx->height : 0;
}
size_t CGBitmapContextGetBytesPerRow(CGContextRef c) {
  Context* ctx = find(c);
  return ctx ? ctx->rowBytes : 0;
}
CGImageAlphaInfo CGBitmapContextGetAlphaInfo(CGContextRef c) {
  Context* ctx = find(c);
  // The stored info keeps its other flags, so they are masked off here.
  return ctx ? static_cast<CGImageAlphaInfo>(ctx->info & kAlphaInfoMask) : kCGImageAlphaNone;
}

}  // extern "C"
