// The testing API's clock, faults, call log and live counts, over the state every
// platform routine consults (reached through the seam).
#include "testing/seam.h"

#include <platform/testing.h>

namespace capvox::platform::testing {

using trace::Fault;
using trace::State;
namespace {
State& state() { return seam::trace_state(); }
}  // namespace

// Runs the subsystems' hooks, then clears the log, faults and clock. Live counts and the hooks
// themselves are kept, so objects still alive stay counted.
void reset() {
  State& s = state();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(s.mutex);
    // The hooks are copied and run with the mutex released: they take their own locks, and other
    // threads may hold those while they wait for this one.
    hooks = s.hooks;
  }
  for (auto& h : hooks) h();
  std::lock_guard lock(s.mutex);
  s.log.clear();
  s.log_on = true;
  s.faults.clear();
  s.kth = 0;
  s.kth_on = false;
  s.fired = 0;
  s.virtual_clock = false;
  s.virtual_us = 0;
}

void use_virtual_clock(bool on) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Only the change from off to on starts at zero; switching on twice keeps the time reached.
  if (on && !s.virtual_clock) s.virtual_us = 0;
  s.virtual_clock = on;
}
void advance_clock(std::chrono::microseconds by) {
  std::lock_guard lock(state().mutex);
  state().virtual_us += static_cast<uint64_t>(by.count());
}
void set_clock(std::chrono::microseconds at) {
  std::lock_guard lock(state().mutex);
  state().virtual_us = static_cast<uint64_t>(at.count());
}

// Replaces an earlier fault of the same routine. Zero times changes nothing, and a negative count
// lasts until the faults are cleared.
void fail_next(const std::string& routine, int64_t code, int times) {
  std::lock_guard lock(state().mutex);
  if (times == 0) return;
  state().faults[routine] = Fault{code, times};
}
// Counts failable calls of any routine from now on: 1 fails the next one, and 0 or less disarms
// it.
void fail_kth_call(int k, int64_t code) {
  std::lock_guard lock(state().mutex);
  state().kth = k > 0 ? k : 0;
  state().kth_code = code;
  state().kth_persistent = false;
  state().kth_on = false;
}
void fail_from_kth_call(int k, int64_t code) {
  fail_kth_call(k, code);
  std::lock_guard lock(state().mutex);
  state().kth_persistent = true;
}
// The count of fired faults stays, so a test can still read it afterwards.
void clear_faults() {
  std::lock_guard lock(state().mutex);
  state().faults.clear();
  state().kth = 0;
  state().kth_on = false;
}
int faults_fired() {
  std::lock_guard lock(state().mutex);
  return state().fired;
}

void set_call_log(bool on) {
  std::lock_guard lock(state().mutex);
  state().log_on = on;
}
std::vector<Call> calls() {
  std::lock_guard lock(state().mutex);
  std::vector<Call> out;
  out.reserve(state().log.size());
  for (auto& c : state().log) out.push_back({c.name, c.values, c.failable});
  return out;
}
std::vector<Call> calls_of(const std::string& routine) {
  std::lock_guard lock(state().mutex);
  std::vector<Call> out;
  for (auto& c : state().log)
    if (c.name == routine) out.push_back({c.name, c.values, c.failable});
  return out;
}
int count_calls(const std::string& routine) {
  std::lock_guard lock(state().mutex);
  int n = 0;
  for (auto& c : state().log) n += c.name == routine;
  return n;
}
void clear_calls() {
  std::lock_guard lock(state().mutex);
  state().log.clear();
}

// Looks the kind up without inserting it, so that asking does not add an entry to live_all.
int64_t live(const std::string& kind) {
  std::lock_guard lock(state().mutex);
  auto it = state().live.find(kind);
  return it == state().live.end() ? 0 : it->second;
}
std::map<std::string, int64_t> live_all() {
  std::lock_guard lock(state().mutex);
  return state().live;
}

}  // namespace capvox::platform::testing
