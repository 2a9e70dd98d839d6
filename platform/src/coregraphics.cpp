// Core Graphics bitmap contexts: a block of pixel memory with its layout. The host
// runtime draws desktop pictures into them; the plug-in reads their layout back.
#include <platform/base.h>

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "trace.h"

namespace capvox::platform::cg {
namespace {

constexpr CGBitmapInfo kAlphaInfoMask = 0x1F;

struct Space {
  long refs = 1;
};

struct Context {
  void* data;
  bool owned;
  size_t width, height, bpc, bpp, rowBytes;
  CGBitmapInfo info;
  Space* space;
};

struct State {
  std::mutex mutex;
  std::unordered_set<Space*> spaces;
  std::unordered_set<Context*> contexts;
};

State& state() {
  static State* s = new State;
  return *s;
}

// Caller holds the mutex.
void release_space(State& s, Space* sp) {
  if (!sp || !s.spaces.count(sp) || --sp->refs > 0) return;
  s.spaces.erase(sp);
  delete sp;
  count_live("cgcolorspace", -1);
}

Context* find(CGContextRef c) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto* ctx = reinterpret_cast<Context*>(c);
  return c && s.contexts.count(ctx) ? ctx : nullptr;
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
  auto* sp = new Space;
  s.spaces.insert(sp);
  count_live("cgcolorspace", 1);
  return reinterpret_cast<CGColorSpaceRef>(sp);
}

void CGColorSpaceRelease(CGColorSpaceRef space) {
  record("CGColorSpaceRelease", {v(space)});
  State& s = state();
  std::lock_guard lock(s.mutex);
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
  if (space && !s.spaces.count(sp)) return nullptr;
  if (!space && alpha != kCGImageAlphaOnly) return nullptr;
  if (bitsPerComponent != 8 && bitsPerComponent != 16 && bitsPerComponent != 32) return nullptr;
  if (width == 0 || height == 0 || width > (1u << 20) || height > (1u << 20)) return nullptr;
  size_t components = alpha == kCGImageAlphaNone ? 3 : alpha == kCGImageAlphaOnly ? 1 : 4;
  size_t bpp = components * bitsPerComponent;
  size_t packed = width * (bpp / 8);
  if (bytesPerRow == 0) bytesPerRow = packed;
  if (bytesPerRow < packed) return nullptr;
  bool owned = data == nullptr;
  if (owned) {
    if (bytesPerRow > SIZE_MAX / height) return nullptr;
    data = std::calloc(height, bytesPerRow);
    if (!data) return nullptr;
  }
  if (sp) ++sp->refs;
  auto* ctx = new Context{data, owned, width, height, bitsPerComponent, bpp, bytesPerRow, bitmapInfo, sp};
  s.contexts.insert(ctx);
  count_live("cgcontext", 1);
  return reinterpret_cast<CGContextRef>(ctx);
}

void CGContextRelease(CGContextRef c) {
  record("CGContextRelease", {v(c)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto* ctx = reinterpret_cast<Context*>(c);
  if (!c || !s.contexts.erase(ctx)) return;
  if (ctx->owned) std::free(ctx->data);
  release_space(s, ctx->space);
  delete ctx;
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
  return ctx ? static_cast<CGImageAlphaInfo>(ctx->info & kAlphaInfoMask) : kCGImageAlphaNone;
}

}  // extern "C"
