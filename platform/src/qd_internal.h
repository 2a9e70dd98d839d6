// What other platform subsystems need to know of an offscreen world.
#pragma once

#include "private.h"

#include <platform/types.h>

namespace capvox::platform::qd {

struct GWorldInfo {
  uint8_t* base;      // first pixel of row 0
  int32_t rowBytes;   // stride, padded beyond width x bytes per pixel
  int32_t width;
  int32_t height;
  int16_t depth;      // 32, 24, 16 or 8
  Rect bounds;
  // Never the same for two worlds of one process, though an address may come again.
  uint64_t generation;
};

// False for null or for a pointer that is not a live GWorld of this platform.
CAPVOX_WHITEBOX bool info(CGrafPtr port, GWorldInfo* out);

// The current port and device (GetGWorld / SetGWorld).
CAPVOX_WHITEBOX CGrafPtr current_port();

// LockPixels minus UnlockPixels on the world's pixel map; -1 for a foreign port.
CAPVOX_WHITEBOX int lock_count(CGrafPtr port);

}  // namespace capvox::platform::qd
