// What the capture pipeline did, counted where it happens (the grabber, and back-ends
// whose buffers overrun), for the testing API (testing.h's CaptureCounters).
#pragma once

#include "../../private.h"

#include <cstdint>

namespace capvox::platform::capture {

struct Counters {
  int64_t frames_delivered = 0;
  int64_t sound_blocks_delivered = 0;
  int64_t frames_drawn = 0;
  int64_t data_proc_errors = 0;
  int64_t frames_dropped = 0;
  int64_t frames_passed_through = 0;
  int64_t sound_overruns = 0;
};
Counters& counters();

}  // namespace capvox::platform::capture
