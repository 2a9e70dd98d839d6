#include "trace.h"

#include <platform/testing.h>

#include <algorithm>
#include <thread>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace capvox::platform {
namespace {

struct Fault {
  int64_t code;
  int remaining;  // < 0: until cleared
};

struct State {
  std::recursive_mutex mutex;
  bool log_on = false;  // a host program never resets; only tests keep a log
  std::vector<testing::Call> log;
  std::map<std::string, Fault> faults;
  int kth = 0;  // calls left until the k-th-call fault; 0 = none
  int64_t kth_code = 0;
  bool kth_persistent = false;
  bool kth_on = false;  // a persistent k-th-call fault has fired and goes on
  int fired = 0;
  std::map<std::string, int64_t> live;
  std::vector<std::function<void()>> hooks;
  bool virtual_clock = false;
  uint64_t virtual_us = 0;
};

State& state() {
  static State* s = new State;  // never destroyed: routines may run during exit
  return *s;
}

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

namespace testing {

void reset() {
  State& s = state();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(s.mutex);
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

void fail_next(const std::string& routine, int64_t code, int times) {
  std::lock_guard lock(state().mutex);
  if (times == 0) return;
  state().faults[routine] = Fault{code, times};
}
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
  return state().log;
}
std::vector<Call> calls_of(const std::string& routine) {
  std::lock_guard lock(state().mutex);
  std::vector<Call> out;
  for (auto& c : state().log)
    if (c.name == routine) out.push_back(c);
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

int64_t live(const std::string& kind) {
  std::lock_guard lock(state().mutex);
  auto it = state().live.find(kind);
  return it == state().live.end() ? 0 : it->second;
}
std::map<std::string, int64_t> live_all() {
  std::lock_guard lock(state().mutex);
  return state().live;
}

}  // namespace testing
}  // namespace capvox::platform

namespace capvox::platform::clock {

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
      s.virtual_us = std::max(s.virtual_us, static_cast<uint64_t>(std::max<int64_t>(at.count(), 0)));
      return;
    }
  }
  const uint64_t now = real_us();
  if (at.count() > 0 && static_cast<uint64_t>(at.count()) > now)
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<uint64_t>(at.count()) - now));
}

}  // namespace capvox::platform::clock
