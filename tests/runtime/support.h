// Shared set-up of the runtime tests: a fresh platform and runtime, the fixture
// plug-in, and the end-of-test check that nothing is left alive.
#pragma once

#include "runtime/fixture.h"

#include <capvox/host.h>
#include <capvox/host_testing.h>
#include <platform/testing.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

namespace rtest {

using namespace capvox::host;
namespace pt = capvox::platform::testing;
namespace ht = capvox::host::testing;

inline FixtureState* state() {
  void* h = dlopen(CAPVOX_FIXTURE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto f = reinterpret_cast<FixtureState* (*)()>(dlsym(h, "fixture_state"));
  dlclose(h);
  return f ? f() : nullptr;
}

template <typename F>
F service(Runtime& rt, const char* name) {
  return reinterpret_cast<F>(rt.service(name));
}

class Host : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt;

  void SetUp() override { pt::reset(); }

  // Runtime without a plug-in.
  void start(Options o = {}) { rt = std::make_unique<Runtime>(std::move(o)); }
  void load(Options o = {}) {
    if (auto* s = state()) *s = FixtureState{};  // loaded by an earlier test of this process
    start(std::move(o));
    ASSERT_TRUE(rt->load(CAPVOX_FIXTURE_PATH)) << rt->error();
  }
  FixtureData* data(const Object& o) {
    return reinterpret_cast<FixtureData*>(reinterpret_cast<char*>(o.get()) + rt->definition("FixtureKTZ")->dataOffset);
  }

  void TearDown() override {
    if (rt) {
      EXPECT_EQ(ht::live_total(*rt), 0) << "host objects left alive";
      EXPECT_EQ(ht::live(*rt, "StringData"), 0);
    }
    rt.reset();
    for (auto& [kind, n] : pt::live_all()) EXPECT_EQ(n, 0) << "platform objects left alive: " << kind;
  }
};

inline std::string text(Runtime& rt, const Value& v) { return rt.bytes(std::get<Object>(v)); }

}  // namespace rtest
