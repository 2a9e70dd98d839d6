// Host-level tests: the runtime loads libcapvox.so as a host would, on the platform's
// virtual clock, and host code drives CapvoxKTZ by name.
#pragma once

#include <capvox/host.h>
#include <capvox/host_testing.h>
#include <platform/capture.h>
#include <platform/testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace grabber_test {

using capvox::host::AppKind;
using capvox::host::Object;
using capvox::host::Options;
using capvox::host::Runtime;
using capvox::host::Value;
namespace pt = capvox::platform::testing;
namespace ht = capvox::host::testing;
using namespace std::chrono_literals;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::reset();
    pt::use_virtual_clock(true);
  }
  void Load(Options options = {}) {
    rt = std::make_unique<Runtime>(std::move(options));
    ASSERT_TRUE(rt->load()) << rt->error();
  }
  void TearDown() override {
    if (rt) {
      EXPECT_EQ(ht::live_total(*rt), 0) << "host objects left alive";
    }
    rt.reset();
    for (const char* kind : {"handle", "component", "channel", "sequence", "cgcontext", "devicelist", "userdata"})
      EXPECT_EQ(pt::live(kind), 0) << kind;
    EXPECT_LE(pt::live("gworld"), 1);  // the plug-in's shared port lives for the process
  }

  int32_t Int(const Object& o, const char* property) { return std::get<int32_t>(rt->get(o, property)); }
  bool Bool(const Object& o, const char* property) { return std::get<bool>(rt->get(o, property)); }
  double Double(const Object& o, const char* property) { return std::get<double>(rt->get(o, property)); }
  int32_t LastError(const Object& o) { return Int(o, "LastError"); }
  Value Call(const Object& o, const char* method, std::vector<Value> args = {}) {
    return rt->call(o, method, args);
  }
  Object Picture(const Object& o) {
    Value v = rt->get(o, "CurrentFrame");
    return std::holds_alternative<Object>(v) ? std::get<Object>(v) : Object();
  }

  // A grabber with a video channel and a frame buffer, not started.
  Object VideoGrabber(int width = 320, int height = 240) {
    Object g = rt->make("CapvoxKTZ");
    Call(g, "InitGrabber");
    Call(g, "InitVideo");
    EXPECT_EQ(LastError(g), 0);
    if (width > 0) {
      EXPECT_TRUE(std::get<bool>(Call(g, "InitFrameBuffer", {width, height})));
    }
    return g;
  }

  std::unique_ptr<Runtime> rt;
};

// The default camera gives 30 frames a second (its mode's rate, which a new channel
// takes) at the video time scale of 600.
constexpr int32_t kVideoTimeScale = 600;
constexpr auto kFramePeriod = std::chrono::microseconds(1000000 / 30);

}  // namespace grabber_test
