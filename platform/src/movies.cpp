// Movie start-up and the microsecond clock.
#include <platform/base.h>

#include "trace.h"

using namespace capvox::platform;

extern "C" {

OSErr EnterMovies(void) {
  PLATFORM_ENTER(OSErr, "EnterMovies");
  return noErr;
}

void Microseconds(UnsignedWide* microTickCount) {
  record("Microseconds", {v(microTickCount)});
  if (!microTickCount) return;
  uint64_t us = now_us();
  // The count is split into halves: 5,000,000,000 microseconds give hi 1 and lo 705,032,704. The
  // low half alone wraps after about 71 minutes.
  microTickCount->hi = static_cast<uint32_t>(us >> 32);
  microTickCount->lo = static_cast<uint32_t>(us);
}

}  // extern "C"
