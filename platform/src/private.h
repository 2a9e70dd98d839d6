// Every header under platform/src includes this first: they are the platform library's
// insides, for its own sources, the testing library and white-box tests, which define
// CAPVOX_PLATFORM_PRIVATE. Host programs use platform/include alone.
#pragma once

#ifndef CAPVOX_PLATFORM_PRIVATE
#error "a private header of the capture platform: host code includes <platform/...> from platform/include"
#endif

// Marks an internal routine that white-box tests call (tests/capture, tests/platform,
// tests/vm): exported beside the public API, the only insides that are, and listed by
// scripts/check-exports.sh's rule.
#define CAPVOX_WHITEBOX __attribute__((visibility("default")))
