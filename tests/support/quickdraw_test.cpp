// Late-bound QuickDraw: the wrappers find the frameworks library by name through the
// platform's folder and bundle calls.
#include "support/quickdraw.h"

#include <platform/base.h>
#include <platform/testing.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace pt = capvox::platform::testing;

namespace {

// Each test gets a platform that has just been reset, one world 64 wide and 48 high at 32 bits,
// and an empty call log. TearDown puts back the frameworks folder a test may have changed and
// disposes the world before it counts what is still live.
class LateBound : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::reset();
    folder = pt::frameworks_folder();
    // A Rect lists top, left, bottom, right, so 48 is the height and 64 the width.
    const Rect bounds = {0, 0, 48, 64};
    ASSERT_EQ(QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
    // Creating the world may log calls of its own; dropping them lets the tests count from their
    // first wrapper call.
    pt::clear_calls();
  }
  void TearDown() override {
    pt::set_frameworks_folder(folder);
    DisposeGWorld(world);
    EXPECT_EQ(pt::live("gworld"), 0);
    EXPECT_EQ(pt::live("handle"), 0);
    // The framework bundle stays loaded for the process; nothing else may be live.
    EXPECT_LE(pt::live("cfobject"), ApplicationServicesFramework ? 1 : 0);
  }
  std::string folder;
  GWorldPtr world = nullptr;
};

// The count of one folder look-up needs ApplicationServicesFramework to be still null when the
// test begins.
TEST_F(LateBound, FirstCallLoadsTheFrameworkOthersOnlyLookUp) {
  PixMapHandle pm = GetGWorldPixMap(world);
  ASSERT_NE(pm, nullptr);
  EXPECT_NE(ApplicationServicesFramework, nullptr);
  EXPECT_EQ(pt::count_calls("FSFindFolder"), 1);
  EXPECT_EQ(pt::count_calls("CFBundleCreate"), 1);
  EXPECT_EQ(pt::count_calls("CFBundleGetFunctionPointerForName"), 1);

  ASSERT_TRUE(LockPixels(pm));
  EXPECT_EQ(GetPixDepth(pm), 32);
  // 64 pixels of 4 bytes make 256, and a row is longer than that, so code walking the pixels must
  // step by the row bytes and not by the width.
  EXPECT_GT(GetPixRowBytes(pm), 4 * 64);
  EXPECT_NE(GetPixBaseAddr(pm), nullptr);
  // Starting from ones shows that the bounds were really written.
  Rect r{1, 1, 1, 1};
  EXPECT_EQ(GetPortBounds(world, &r), &r);
  EXPECT_EQ(r.bottom, 48);
  EXPECT_EQ(r.right, 64);
  UnlockPixels(pm);
  GetGWorldPixMap(world);
  EXPECT_EQ(pt::count_calls("FSFindFolder"), 1);
  EXPECT_EQ(pt::count_calls("CFBundleGetFunctionPointerForName"), 7);  // one per routine
}

TEST_F(LateBound, MissingFrameworkAnswersNeutralThenLoadsLater) {
  pt::set_frameworks_folder("");
  Rect r{1, 2, 3, 4};
  EXPECT_EQ(GetPortBounds(world, &r), &r);
  EXPECT_TRUE(r.top == 0 && r.left == 0 && r.bottom == 0 && r.right == 0);
  EXPECT_EQ(GetGWorldPixMap(world), nullptr);
  PixMapHandle fake = reinterpret_cast<PixMapHandle>(&r);  // never reached
  EXPECT_EQ(GetPixDepth(fake), 0);
  EXPECT_EQ(GetPixRowBytes(fake), 0);
  EXPECT_EQ(GetPixBaseAddr(fake), nullptr);
  EXPECT_FALSE(LockPixels(fake));
  UnlockPixels(fake);
  CGrafPtr port = reinterpret_cast<CGrafPtr>(&r);
  GDHandle device = reinterpret_cast<GDHandle>(&port);
  GetGWorld(&port, &device);
  // GetGWorld leaves both outputs as they were, so a caller that has not initialised them would
  // read garbage here.
  EXPECT_EQ(port, reinterpret_cast<CGrafPtr>(&r));
  EXPECT_EQ(device, reinterpret_cast<GDHandle>(&port));
  SetGWorld(world, nullptr);
  BackColor(30);
  ForeColor(33);
  EraseRect(&r);
  EXPECT_EQ(ApplicationServicesFramework, nullptr);
  // Twelve wrapper calls since the log was cleared, twelve look-ups: a failed load is not
  // remembered, which is what lets the last part of this test succeed.
  EXPECT_EQ(pt::count_calls("FSFindFolder"), 12);  // every call tries again
  EXPECT_EQ(pt::count_calls("SetGWorld"), 0);

  // A folder without the framework: found, but no bundle loads.
  char empty[] = "/tmp/capvox-frameworks-XXXXXX";
  ASSERT_NE(mkdtemp(empty), nullptr);
  pt::set_frameworks_folder(empty);
  EXPECT_EQ(GetGWorldPixMap(world), nullptr);
  EXPECT_EQ(ApplicationServicesFramework, nullptr);
  // The URLs and strings made on the way to the failed bundle must be released too.
  EXPECT_EQ(pt::live("cfobject"), 0);

  pt::set_frameworks_folder(folder);
  PixMapHandle pm = GetGWorldPixMap(world);
  EXPECT_NE(pm, nullptr);
  EXPECT_EQ(GetPixDepth(pm), 32);
  EXPECT_NE(ApplicationServicesFramework, nullptr);
  rmdir(empty);
}

TEST_F(LateBound, SetGWorldPassesANullDeviceOn) {
  CGrafPtr savedPort = nullptr;
  GDHandle savedDevice = nullptr;
  GetGWorld(&savedPort, &savedDevice);
  SetGWorld(world, nullptr);
  const auto calls = pt::calls_of("SetGWorld");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].values, (std::vector<int64_t>{int64_t(reinterpret_cast<intptr_t>(world)), 0}));
  CGrafPtr port = nullptr;
  // A non-null start value proves that the null read back below was written by GetGWorld.
  GDHandle device = reinterpret_cast<GDHandle>(&port);
  GetGWorld(&port, &device);
  EXPECT_EQ(port, world);
  EXPECT_EQ(device, nullptr);
  // TearDown disposes the world, so it must not stay the current port.
  SetGWorld(savedPort, savedDevice);
}

// The form without a domain searches kOnAppropriateDisk; the other passes its domain on to
// FSFindFolder.
TEST_F(LateBound, LoadFrameworkBundleBothForms) {
  CFBundleRef bundle = LoadFrameworkBundle(CFSTR("ApplicationServices.framework"));
  ASSERT_NE(bundle, nullptr);
  EXPECT_NE(CFBundleGetFunctionPointerForName(bundle, CFSTR("EraseRect")), nullptr);
  EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, CFSTR("NoSuchRoutine")), nullptr);
  // The caller owns the returned bundle; without this release the live count at the end would not
  // be zero.
  CFRelease(bundle);
  EXPECT_EQ(pt::calls_of("FSFindFolder").at(0).values.at(0), kOnAppropriateDisk);

  EXPECT_EQ(LoadFrameworkBundle(kUserDomain, CFSTR("Missing.framework")), nullptr);
  EXPECT_EQ(pt::calls_of("FSFindFolder").at(1).values.at(0), kUserDomain);
  pt::fail_next("FSFindFolder", fnfErr);
  EXPECT_EQ(LoadFrameworkBundle(CFSTR("ApplicationServices.framework")), nullptr);
  EXPECT_EQ(pt::live("cfobject"), 0);
}

}  // namespace
