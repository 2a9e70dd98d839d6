// What the processor running us can do, asked once.
#pragma once

#include "../../private.h"

namespace capvox::platform::capture {

// True where the AVX2 kernels may run.
inline bool has_avx2() {
#if defined(__x86_64__)
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return yes;
#else
  return false;
#endif
}

}  // namespace capvox::platform::capture
