// Room left to record into: the free space of the file system (or the space a test
// scripts), and the time it holds at the rates the recording channels produce.
#include "capture/pipeline.h"

#include "storage.h"
#include "trace.h"

namespace capvox::platform::capture {
namespace {

// The grabber's own figure is that of the current directory's file system.
int64_t storage_space() { return free_space("."); }

}  // namespace
}  // namespace capvox::platform::capture

using namespace capvox::platform;
using namespace capvox::platform::capture;

extern "C" {

ComponentResult SGGetTimeRemaining(SeqGrabComponent s, int32_t* ticksLeft) {
  PLATFORM_ENTER(ComponentResult, "SGGetTimeRemaining", v(s), v(ticksLeft));
  FIND_GRABBER();
  if (!ticksLeft) return paramErr;
  int64_t ticks = INT32_MAX;
  int64_t rate = 0;
  for (auto& c : g->channels)
    if (c->usage & seqGrabRecordUsage) rate += channel_data_rate(*c);
  if (rate > 0) ticks = std::min<int64_t>(ticks, mul_div(storage_space(), 60, rate));
  if (g->max_record_ticks) {
    int64_t used = g->mode == Mode::Record ? int64_t(g->run_elapsed_us(now_us()) * 60 / 1000000) : 0;
    ticks = std::min<int64_t>(ticks, std::max<int64_t>(0, int64_t(g->max_record_ticks) - used));
  }
  *ticksLeft = static_cast<int32_t>(ticks);
  return noErr;
}

ComponentResult SGGetStorageSpaceRemaining(SeqGrabComponent s, uint32_t* bytes) {
  PLATFORM_ENTER(ComponentResult, "SGGetStorageSpaceRemaining", v(s), v(bytes));
  FIND_GRABBER();
  if (!bytes) return paramErr;
  *bytes = static_cast<uint32_t>(std::min<int64_t>(storage_space(), UINT32_MAX));
  return noErr;
}

ComponentResult SGGetStorageSpaceRemaining64(SeqGrabComponent s, int64_t* bytes) {
  PLATFORM_ENTER(ComponentResult, "SGGetStorageSpaceRemaining64", v(s), v(bytes));
  FIND_GRABBER();
  if (!bytes) return paramErr;
  *bytes = storage_space();
  return noErr;
}

}  // extern "C"
