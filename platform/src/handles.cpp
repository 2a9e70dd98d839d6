// Memory Manager handles: a handle is the address of a master pointer that points at
// the block. Every live handle is in a registry, so a foreign or disposed handle gets
// nilHandleErr instead of being dereferenced.
#include <platform/base.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "handles_internal.h"
#include "trace.h"

namespace capvox::platform {
namespace {

struct Block {
  size_t size = 0;
  size_t capacity = 0;
  bool locked = false;
};

struct Heap {
  std::mutex mutex;
  std::unordered_map<Handle, Block> blocks;
  OSErr last = noErr;
};

Heap& heap() {
  static Heap* h = new Heap;  // never destroyed: handles may be disposed during exit
  return *h;
}

// Blocks of size 0 still get a byte, so the master pointer is never null.
char* allocate(size_t n, bool clear) { return static_cast<char*>(clear ? std::calloc(n ? n : 1, 1) : std::malloc(n ? n : 1)); }

Handle make(const char* routine, Size byteCount, bool clear) {
  Heap& hp = heap();
  if (auto injected = enter(routine, {byteCount})) {
    std::lock_guard lock(hp.mutex);
    hp.last = static_cast<OSErr>(*injected ? *injected : int64_t{memFullErr});
    return nullptr;
  }
  std::lock_guard lock(hp.mutex);
  if (byteCount < 0) {
    hp.last = paramErr;
    return nullptr;
  }
  char* data = allocate(static_cast<size_t>(byteCount), clear);
  auto* master = static_cast<char**>(std::malloc(sizeof(char*)));
  if (!data || !master) {
    std::free(data);
    std::free(master);
    hp.last = memFullErr;
    return nullptr;
  }
  *master = data;
  hp.blocks[master] = Block{static_cast<size_t>(byteCount), static_cast<size_t>(byteCount), false};
  hp.last = noErr;
  count_live("handle", 1);
  return master;
}

// The block of a live handle, or null with MemError set. Caller holds the mutex.
Block* find(Heap& hp, Handle h) {
  auto it = h ? hp.blocks.find(h) : hp.blocks.end();
  if (it == hp.blocks.end()) {
    hp.last = nilHandleErr;
    return nullptr;
  }
  hp.last = noErr;
  return &it->second;
}

}  // namespace

bool is_live_handle(Handle h) {
  Heap& hp = heap();
  std::lock_guard lock(hp.mutex);
  return h && hp.blocks.count(h) != 0;
}

}  // namespace capvox::platform

using namespace capvox::platform;

extern "C" {

Handle NewHandle(Size byteCount) { return make("NewHandle", byteCount, false); }

Handle NewHandleClear(Size byteCount) { return make("NewHandleClear", byteCount, true); }

void DisposeHandle(Handle h) {
  record("DisposeHandle", {v(h)});
  Heap& hp = heap();
  std::lock_guard lock(hp.mutex);
  if (!find(hp, h)) return;
  hp.blocks.erase(h);
  std::free(*h);
  std::free(h);
  count_live("handle", -1);
}

void HLock(Handle h) {
  record("HLock", {v(h)});
  Heap& hp = heap();
  std::lock_guard lock(hp.mutex);
  if (Block* b = find(hp, h)) b->locked = true;
}

void HUnlock(Handle h) {
  record("HUnlock", {v(h)});
  Heap& hp = heap();
  std::lock_guard lock(hp.mutex);
  if (Block* b = find(hp, h)) b->locked = false;
}

Size GetHandleSize(Handle h) {
  record("GetHandleSize", {v(h)});
  Heap& hp = heap();
  std::lock_guard lock(hp.mutex);
  Block* b = find(hp, h);
  return b ? static_cast<Size>(b->size) : 0;
}

// Keeps the bytes up to the smaller size; new bytes are undefined. A locked block
// must not move, so it only grows within the room it already has (memFullErr).
void SetHandleSize(Handle h, Size newSize) {
  Heap& hp = heap();
  if (auto injected = enter("SetHandleSize", {v(h), newSize})) {
    std::lock_guard lock(hp.mutex);
    hp.last = static_cast<OSErr>(*injected ? *injected : int64_t{memFullErr});
    return;
  }
  std::lock_guard lock(hp.mutex);
  Block* b = find(hp, h);
  if (!b) return;
  if (newSize < 0) {
    hp.last = paramErr;
    return;
  }
  size_t n = static_cast<size_t>(newSize);
  if (n <= b->capacity) {
    b->size = n;
    return;
  }
  if (b->locked) {
    hp.last = memFullErr;
    return;
  }
  char* grown = static_cast<char*>(std::realloc(*h, n));
  if (!grown) {
    hp.last = memFullErr;
    return;
  }
  *h = grown;
  b->size = b->capacity = n;
}

OSErr MemError(void) {
  Heap& hp = heap();
  std::lock_guard lock(hp.mutex);
  return hp.last;
}

}  // extern "C"
