// Call log, fault injection, live counts and reset hooks shared by every routine of
// the platform.
#pragma once

#include "private.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>

namespace capvox::platform {

// Records the call and its values; answers the injected result code, if a fault is
// armed for this routine or for this position in the call sequence.
std::optional<int64_t> enter(const char* routine, std::initializer_list<int64_t> values = {});

// Records the call only: for routines that cannot fail (accessors, disposal), so that
// a fault sweep never turns a release into a leak.
void record(const char* routine, std::initializer_list<int64_t> values = {});

// Live object counts.
void count_live(const char* kind, int delta);

// A subsystem's state is reset by testing::reset() through its hook.
void on_reset(std::function<void()> hook);

// Microseconds of the active clock (real or virtual).
uint64_t now_us();

template <typename T>
inline int64_t v(T x) {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(x));
  else
    return static_cast<int64_t>(x);
}

}  // namespace capvox::platform

// First line of every public routine that reports a result code. Routines answering a
// pointer or a Boolean test enter() themselves and answer null or false: the cast
// would turn the code into a bogus pointer or a true.
#define PLATFORM_ENTER(Result, name, ...)                                                           \
  do {                                                                                              \
    if (auto injected_ = ::capvox::platform::enter(name, {__VA_ARGS__})) return (Result)*injected_; \
  } while (0)
