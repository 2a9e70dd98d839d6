// Steering the platform from tests and tools. Nothing in the plug-in uses this.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace capvox::platform::testing {

// A fresh platform: every subsystem's state, faults, the log and the clock.
void reset();

// Clock. The real clock is a monotonic microsecond count; the virtual clock only
// moves when a test advances it.
void use_virtual_clock(bool on);
bool virtual_clock();
void advance_clock(std::chrono::microseconds by);
void set_clock(std::chrono::microseconds at);
std::chrono::microseconds now();

// Fault injection. The next `times` calls of `routine` return `code` without acting
// (times < 0: every call until cleared).
void fail_next(const std::string& routine, int64_t code, int times = 1);
// The k-th platform call from now (1 = the next one) fails with `code`.
void fail_kth_call(int k, int64_t code);
void clear_faults();
// Number of faults injected since the last reset (for sweeps: stop when none fired).
int faults_fired();

// Call log: every public routine records its name and the values that passed.
struct Call {
  std::string name;
  std::vector<int64_t> values;
};
void set_call_log(bool on);  // on by default after reset()
std::vector<Call> calls();
std::vector<Call> calls_of(const std::string& routine);
int count_calls(const std::string& routine);
void clear_calls();

// Live object counts by kind: "handle", "gworld", "component", "channel",
// "sequence", "userdata", "file", "cfobject", "cgcontext", ...
int64_t live(const std::string& kind);
std::map<std::string, int64_t> live_all();

// Folder that FSFindFolder answers for the frameworks folder (default: Frameworks/
// beside the platform library). Empty string: FSFindFolder fails with fnfErr.
void set_frameworks_folder(const std::string& path);
std::string frameworks_folder();

}  // namespace capvox::platform::testing
