// Every platform test starts from a fresh platform and ends with nothing live.
#pragma once

#include <gtest/gtest.h>
#include <platform/testing.h>

namespace pt = capvox::platform::testing;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { pt::reset(); }
  void TearDown() override {
    for (auto& [kind, n] : pt::live_all()) EXPECT_EQ(n, 0) << "live " << kind;
  }
};
