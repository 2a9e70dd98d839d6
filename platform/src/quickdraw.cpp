// QuickDraw offscreen worlds: pixel memory with padded rows, the pixel map handle,
// the current port and device, per-port colours and EraseRect.
#include <platform/base.h>
#include <platform/quickdraw.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "qd_exports.h"
#include "qd_internal.h"
#include "trace.h"

namespace capvox::platform::qd {
namespace {

struct RGB {
  uint8_t r, g, b;
};
constexpr RGB kBlack{0, 0, 0};
constexpr RGB kWhite{0xFF, 0xFF, 0xFF};

// What a pixel map handle points at; laid out for anyone who dereferences it.
struct PixRec {
  Ptr baseAddr;
  int32_t rowBytes;
  Rect bounds;
  int16_t pixelSize;
  OSType pixelFormat;
};

// One offscreen world on the heap. Its own address doubles as the CGrafPtr, and the address of its
// master field as the PixMapHandle, so a World must not be copied or moved while it is registered.
struct World {
  PixRec pix;
  PixRec* master;  // *PixMapHandle
  // The same block as pix.baseAddr. Drawing and the final free go through this field, so a caller
  // that overwrites baseAddr through the handle does not change what is freed.
  uint8_t* pixels;
  int32_t width, height;
  RGB fore = kBlack, back = kWhite;
  int locks = 0;
  uint64_t generation = 0;
};

// The worlds and pixmaps tables hold the same worlds under two keys and must change together,
// under the mutex. The port is null or a member of worlds.
struct State {
  std::recursive_mutex mutex;
  std::unordered_set<World*> worlds;
  std::unordered_map<PixMapHandle, World*> pixmaps;
  World* port = nullptr;
  GDHandle device = nullptr;
  uint64_t generations = 0;
  // Colours set while no port is current.
  RGB fore = kBlack, back = kWhite;
};

State& state() {
  static State* s = new State;  // never destroyed: worlds may be disposed during exit
  return *s;
}

CGrafPtr as_port(World* w) { return reinterpret_cast<CGrafPtr>(w); }
PixMapHandle as_pixmap(World* w) { return reinterpret_cast<PixMapHandle>(&w->master); }

// Compares addresses and never reads through the pointer, so a foreign or disposed port gives null
// instead of a crash. The caller holds the mutex for as long as it uses the result.
World* world_of(State& s, CGrafPtr p) {
  auto* w = reinterpret_cast<World*>(p);
  return p && s.worlds.count(w) ? w : nullptr;
}
World* world_of(State& s, PixMapHandle pm) {
  auto it = pm ? s.pixmaps.find(pm) : s.pixmaps.end();
  return it == s.pixmaps.end() ? nullptr : it->second;
}

// Old-style colour constants; anything else leaves the colour as it was.
bool old_style(int32_t c, RGB* out) {
  switch (c) {
    case blackColor: *out = kBlack; return true;
    case whiteColor: *out = kWhite; return true;
    case redColor: *out = {0xFF, 0, 0}; return true;
    case greenColor: *out = {0, 0xFF, 0}; return true;
    case blueColor: *out = {0, 0, 0xFF}; return true;
    case cyanColor: *out = {0, 0xFF, 0xFF}; return true;
    case magentaColor: *out = {0xFF, 0, 0xFF}; return true;
    case yellowColor: *out = {0xFF, 0xFF, 0}; return true;
  }
  return false;
}

int bytes_per_pixel(int16_t depth) { return depth / 8; }

// Index into the default 8-bit colour table: a 6x6x6 cube from white (0) down,
// with black at 255.
uint8_t index8(RGB c) {
  // Black is taken out first because the cube formula would give it 5 * 36 + 5 * 6 + 5 = 215, not
  // 255.
  if (c.r == 0 && c.g == 0 && c.b == 0) return 255;
  // Rounds to the nearest of six steps 51 apart, counted down from full brightness: 255 gives 0,
  // 128 gives 2, 0 gives 5. Pure red thus becomes 0 * 36 + 5 * 6 + 5 = 35.
  auto level = [](uint8_t x) { return 5 - (x + 25) / 51; };
  return static_cast<uint8_t>(level(c.r) * 36 + level(c.g) * 6 + level(c.b));
}

// Clips the rectangle to the world's bounds, builds one pixel in the world's format, then copies
// it over each row. The caller holds the mutex.
void fill(World* w, const Rect& r, RGB c) {
  const Rect& b = w->pix.bounds;
  int top = std::max<int>(r.top, b.top), bottom = std::min<int>(r.bottom, b.bottom);
  int left = std::max<int>(r.left, b.left), right = std::min<int>(r.right, b.right);
  if (top >= bottom || left >= right) return;
  int bpp = bytes_per_pixel(w->pix.pixelSize);
  uint8_t px[4];
  switch (w->pix.pixelSize) {
    // Pixels are laid down byte by byte, so their order in memory does not depend on the host's
    // endianness.
    case 32: px[0] = 0xFF, px[1] = c.r, px[2] = c.g, px[3] = c.b; break;
    case 24: px[0] = c.r, px[1] = c.g, px[2] = c.b; break;
    case 16: {
      // Five bits per channel with the top bit clear, high byte first: pure red is 0x7C00, stored
      // as 7C 00.
      uint16_t x = static_cast<uint16_t>(((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3));
      px[0] = static_cast<uint8_t>(x >> 8), px[1] = static_cast<uint8_t>(x);
      break;
    }
    default: px[0] = index8(c); break;
  }
  for (int y = top; y < bottom; ++y) {
    // Coordinates count from the corner of the bounds, which need not be 0, 0. With bounds at top
    // 10, left 20 and 32-bit pixels, a fill from row 12, column 25 starts 2 * rowBytes + 20 bytes
    // in.
    uint8_t* row = w->pixels + size_t(y - b.top) * size_t(w->pix.rowBytes) + size_t(left - b.left) * bpp;
    for (int x = left; x < right; ++x, row += bpp) std::memcpy(row, px, bpp);
  }
}

// The comma expression makes registration happen while statics are initialised. A reset puts back
// the port, device and colours but keeps the worlds, with their pixels and lock counts, since
// callers may still hold them.
const bool registered = (on_reset([] {
                           State& s = state();
                           std::lock_guard lock(s.mutex);
                           s.port = nullptr;
                           s.device = nullptr;
                           s.fore = kBlack, s.back = kWhite;
                           for (World* w : s.worlds) w->fore = kBlack, w->back = kWhite;
                         }),
                         true);

}  // namespace

// Copies the values out under the mutex; base stays valid only until the world is disposed. A null
// out just asks whether the port is live.
bool info(CGrafPtr port, GWorldInfo* out) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  World* w = world_of(s, port);
  if (!w) return false;
  if (out) *out = GWorldInfo{w->pixels, w->pix.rowBytes, w->width, w->height, w->pix.pixelSize, w->pix.bounds,
                                 w->generation};
  return true;
}

CGrafPtr current_port() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.port ? as_port(s.port) : nullptr;
}

int lock_count(CGrafPtr port) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  World* w = world_of(s, port);
  return w ? w->locks : -1;
}

}  // namespace capvox::platform::qd

using namespace capvox::platform;
using namespace capvox::platform::qd;

extern "C" {

QDErr QTNewGWorld(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect, CTabHandle cTable,
                  GDHandle aGDevice, GWorldFlags flags) {
  // Copied before the null check so that the arguments can be logged even when no rectangle was
  // given.
  Rect r = boundsRect ? *boundsRect : Rect{0, 0, 0, 0};
  // Cleared before any later check can fail, so that an error return leaves the caller with null
  // and not a stale pointer.
  if (offscreenGWorld) *offscreenGWorld = nullptr;
  PLATFORM_ENTER(QDErr, "QTNewGWorld", pixelFormat, r.top, r.left, r.bottom, r.right, v(cTable), v(aGDevice), flags);
  if (!offscreenGWorld || !boundsRect) return paramErr;
  // The format is taken as a plain depth in bits; the row size and the stored depth below rely on
  // it being one of these four.
  if (pixelFormat != 32 && pixelFormat != 24 && pixelFormat != 16 && pixelFormat != 8) return paramErr;
  int32_t width = int32_t(r.right) - r.left, height = int32_t(r.bottom) - r.top;
  if (width <= 0 || height <= 0) return paramErr;
  int16_t depth = static_cast<int16_t>(pixelFormat);
  // Rows padded well beyond the packed width, so that code assuming a packed stride
  // reads the wrong pixels.
  int32_t rowBytes = ((width * (depth / 8) + 15) & ~15) + 32;
  // For 10 pixels of 24 bits, 30 bytes round up to 32 and the padding makes 64. The memory starts
  // zeroed, which in an 8-bit world means white, as index 0 is white there.
  auto* pixels = static_cast<uint8_t*>(std::calloc(size_t(rowBytes) * size_t(height), 1));
  auto* w = pixels ? new (std::nothrow) World{} : nullptr;
  if (!w) {
    std::free(pixels);
    return memFullErr;
  }
  w->pixels = pixels;
  w->width = width;
  w->height = height;
  w->pix = PixRec{reinterpret_cast<Ptr>(pixels), rowBytes, r, depth, pixelFormat};
  // Set once the world is at its final address, because master points into the world itself.
  w->master = &w->pix;
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The counter is not rewound by a reset, so a world that gets a freed address still differs from
  // the one before it.
  w->generation = ++s.generations;
  s.worlds.insert(w);
  s.pixmaps[as_pixmap(w)] = w;
  // This takes the trace mutex while the QuickDraw mutex is held. Code that holds the trace mutex
  // must therefore not call in here, or two threads could deadlock.
  count_live("gworld", 1);
  *offscreenGWorld = as_port(w);
  return noErr;
}

// Null, foreign and already disposed ports are ignored. Outstanding locks do not keep a world
// alive.
void CapvoxQD_DisposeGWorld(GWorldPtr offscreenWorld) {
  record("DisposeGWorld", {v(offscreenWorld)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  World* w = world_of(s, offscreenWorld);
  if (!w) return;
  // The current port must be dropped before its memory goes, or the next colour or erase call
  // would write to a freed world.
  if (s.port == w) {
    s.port = nullptr;
    s.device = nullptr;
  }
  // The handle is computed from the world's address, so both table entries go before the delete.
  s.pixmaps.erase(as_pixmap(w));
  s.worlds.erase(w);
  std::free(w->pixels);
  delete w;
  count_live("gworld", -1);
}

void CapvoxQD_GetGWorld(CGrafPtr* port, GDHandle* gdh) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Logged inside the lock, unlike in the other calls, because the values are the shared state
  // itself.
  record("GetGWorld", {v(s.port), v(s.device)});
  if (port) *port = s.port ? as_port(s.port) : nullptr;
  if (gdh) *gdh = s.device;
}

// A null port makes no port current (so that a saved "none" restores); a foreign
// port is ignored. The device is kept as given and handed back by GetGWorld.
void CapvoxQD_SetGWorld(CGrafPtr port, GDHandle gdh) {
  record("SetGWorld", {v(port), v(gdh)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  World* w = world_of(s, port);
  // A foreign port leaves the device unchanged too; a null port passes this test and still sets
  // the device.
  if (port && !w) return;
  s.port = w;
  s.device = gdh;
}

void CapvoxQD_ForeColor(int32_t color) {
  record("ForeColor", {color});
  State& s = state();
  std::lock_guard lock(s.mutex);
  RGB c;
  // With no current port the colour goes to the shared default, which is not copied to a port that
  // becomes current later.
  if (old_style(color, &c)) (s.port ? s.port->fore : s.fore) = c;
}

void CapvoxQD_BackColor(int32_t color) {
  record("BackColor", {color});
  State& s = state();
  std::lock_guard lock(s.mutex);
  RGB c;
  if (old_style(color, &c)) (s.port ? s.port->back : s.back) = c;
}

// Fills the part of the rectangle inside the current port with its back colour.
void CapvoxQD_EraseRect(const Rect* r) {
  Rect rr = r ? *r : Rect{0, 0, 0, 0};
  record("EraseRect", {rr.top, rr.left, rr.bottom, rr.right});
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (r && s.port) fill(s.port, *r, s.port->back);
}

// Returns the caller's own rect, or null if none was given. An unknown port yields an empty
// rectangle.
Rect* CapvoxQD_GetPortBounds(CGrafPtr port, Rect* rect) {
  record("GetPortBounds", {v(port)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!rect) return nullptr;
  World* w = world_of(s, port);
  *rect = w ? w->pix.bounds : Rect{0, 0, 0, 0};
  return rect;
}

// The handle points into the world and is not a separate allocation: it dies with the world and is
// not to be freed.
PixMapHandle CapvoxQD_GetGWorldPixMap(GWorldPtr offscreenGWorld) {
  record("GetGWorldPixMap", {v(offscreenGWorld)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  World* w = world_of(s, offscreenGWorld);
  return w ? as_pixmap(w) : nullptr;
}

int16_t CapvoxQD_GetPixDepth(PixMapHandle pm) {
  record("GetPixDepth", {v(pm)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  World* w = world_of(s, pm);
  return w ? w->pix.pixelSize : 0;
}

int32_t CapvoxQD_GetPixRowBytes(PixMapHandle pm) {
  record("GetPixRowBytes", {v(pm)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  World* w = world_of(s, pm);
  return w ? w->pix.rowBytes : 0;
}

// The pixels do not move during a world's life, so the address is the same whether or not they are
// locked.
Ptr CapvoxQD_GetPixBaseAddr(PixMapHandle pm) {
  record("GetPixBaseAddr", {v(pm)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  World* w = world_of(s, pm);
  return w ? w->pix.baseAddr : nullptr;
}

// Locks nest: each successful call adds one and needs its own UnlockPixels.
Boolean CapvoxQD_LockPixels(PixMapHandle pm) {
  record("LockPixels", {v(pm)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  World* w = world_of(s, pm);
  if (!w) return false;
  ++w->locks;
  return true;
}

void CapvoxQD_UnlockPixels(PixMapHandle pm) {
  record("UnlockPixels", {v(pm)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  World* w = world_of(s, pm);
  // A surplus unlock stops at zero, so that a negative lock_count keeps its one meaning, a foreign
  // port.
  if (w && w->locks > 0) --w->locks;
}

}  // extern "C"
