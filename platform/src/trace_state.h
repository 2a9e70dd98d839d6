// The state behind the call log, fault injection, live counts and the virtual clock:
// every routine consults it, and the testing library steers it.
#pragma once

#include "private.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace capvox::platform::trace {

struct LoggedCall {
  std::string name;
  std::vector<int64_t> values;
  bool failable = false;  // false: a release or accessor, which faults never reach
};

struct Fault {
  int64_t code;
  int remaining;  // < 0: until cleared
};

struct State {
  std::recursive_mutex mutex;
  bool log_on = false;  // a host program never resets; only tests keep a log
  std::vector<LoggedCall> log;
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

State& state();

}  // namespace capvox::platform::trace
