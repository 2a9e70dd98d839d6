/*
 * Keeps the call log, the scripted faults, the live counts and the clock behind one mutex. A
 * routine that can fail calls enter, which logs it and may hand back an error code to return;
 * record only logs. The clock is real or virtual, and now_us and wait_until both follow the same
 * switch.
 */
#include "trace.h"
#include "trace_state.h"

#include <platform/clock.h>

#include <algorithm>
#include <thread>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace capvox::platform {

trace::State& trace::state() {
  static State* s = new State;  // never destroyed: routines may run during exit
  return *s;
}

namespace {

using trace::State;
using trace::state;

// Counts from the first call, not from the start of the process.
uint64_t real_us() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

std::optional<int64_t> enter(const char* routine, std::initializer_list<int64_t> values) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.log_on) s.log.push_back({routine, std::vector<int64_t>(values), true});
  // The counted fault comes before faults by routine name. With kth at 3, two calls pass and the
  // third brings it to 0 and fails; a persistent one then sets kth_on for those after it.
  if (s.kth > 0 && --s.kth == 0) {
    s.kth_on = s.kth_persistent;
    ++s.fired;
    return s.kth_code;
  }
  if (s.kth_on) {
    ++s.fired;
    return s.kth_code;
  }
  if (!s.faults.empty()) {
    auto it = s.faults.find(routine);
    if (it != s.faults.end()) {
      int64_t code = it->second.code;
      // A count of 2 fails two calls and is then erased; a negative count is never lowered and so
      // never runs out.
      if (it->second.remaining > 0 && --it->second.remaining == 0) s.faults.erase(it);
      ++s.fired;
      return code;
    }
  }
  return std::nullopt;
}

void record(const char* routine, std::initializer_list<int64_t> values) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Entries made here are not marked failable, and they do not advance the count to the k-th call.
  if (s.log_on) s.log.push_back({routine, std::vector<int64_t>(values)});
}

void count_live(const char* kind, int delta) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.live[kind] += delta;
}

void on_reset(std::function<void()> hook) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.hooks.push_back(std::move(hook));
}

uint64_t now_us() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.virtual_clock ? s.virtual_us : real_us();
}

}  // namespace capvox::platform

namespace capvox::platform::clock {

using trace::state;
using trace::State;

std::chrono::microseconds now() { return std::chrono::microseconds(now_us()); }

bool is_virtual() {
  std::lock_guard lock(state().mutex);
  return state().virtual_clock;
}

void wait_until(std::chrono::microseconds at) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.virtual_clock) {
      // Virtual time jumps to the target at once but never backwards. A negative target becomes 0
      // first, as the cast would turn it into a huge time.
      s.virtual_us = std::max(s.virtual_us, static_cast<uint64_t>(std::max<int64_t>(at.count(), 0)));
      return;
    }
  }
  // The sleep happens with the mutex released, or every other routine would stall for its length.
  const uint64_t now = real_us();
  if (at.count() > 0 && static_cast<uint64_t>(at.count()) > now)
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<uint64_t>(at.count()) - now));
}

}  // namespace capvox::platform::clock
