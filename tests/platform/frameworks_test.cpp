// The frameworks library found as the plug-in finds it: Folder Manager, URL, bundle,
// function pointer by name.
#include <platform/base.h>
#include <platform/quickdraw.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fixture.h"
#include "platform/src/folders_internal.h"

namespace {

using Frameworks = PlatformTest;

// The plug-in's steps; every intermediate object released.
CFBundleRef load_bundle(int16_t domain, const char* name) {
  FSRef ref;
  // Passing true asks for a missing folder to be created, so calling this helper can change the
  // disk. That suits MissingFolderThenFoundLater, which checks for the new folder afterwards.
  if (FSFindFolder(domain, kFrameworksFolderType, true, &ref) != noErr) return nullptr;
  CFURLRef folder = CFURLCreateFromFSRef(kCFAllocatorSystemDefault, &ref);
  if (!folder) return nullptr;
  CFStringRef component = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8);
  // If the string step failed, component is null here. The code goes on, relying on the later
  // steps to give null and on CFRelease to ignore a null, as FaultsAtEveryStep exercises.
  CFURLRef url = CFURLCreateCopyAppendingPathComponent(kCFAllocatorSystemDefault, folder, component, false);
  CFRelease(component);
  CFBundleRef bundle = url ? CFBundleCreate(kCFAllocatorSystemDefault, url) : nullptr;
  // A bundle that was created but won't load is still owned here, so it is released and nulled.
  // The caller gets either a loaded bundle that it must release, or null and nothing to clean up.
  if (bundle && !CFBundleLoadExecutable(bundle)) {
    CFRelease(bundle);
    bundle = nullptr;
  }
  if (url) CFRelease(url);
  CFRelease(folder);
  return bundle;
}

// mkdtemp overwrites the X's in place, so the template has to be a writable array rather than a
// pointer to a literal. The name is copied into the returned string before the array goes out of
// scope.
std::string temp_dir() {
  char dir[] = "/tmp/capvox-platform-XXXXXX";
  return mkdtemp(dir) ? dir : "";
}

TEST_F(Frameworks, DefaultFolderIsBesideThePlatformLibrary) {
  std::string folder = pt::frameworks_folder();
  // This check must be fatal and come first: "/Frameworks" has 11 characters, and for a shorter
  // string size() - 11 would wrap round and make substr throw.
  ASSERT_GE(folder.size(), 11u);
  EXPECT_EQ(folder.substr(folder.size() - 11), "/Frameworks");
  struct stat st{};
  EXPECT_EQ(stat((folder + "/ApplicationServices.framework/ApplicationServices").c_str(), &st), 0) << folder;
}

TEST_F(Frameworks, QuickDrawThroughTheBundle) {
  CFBundleRef bundle = load_bundle(kOnAppropriateDisk, "ApplicationServices.framework");
  ASSERT_NE(bundle, nullptr);
  // The world is made by a directly linked call, while the routines below are reached through the
  // bundle. They can report its depth as 24 only if both ways lead to the same state.
  auto newWorld = [](GWorldPtr* gw) {
    const Rect bounds{0, 0, 6, 5};
    return QTNewGWorld(gw, k24RGBPixelFormat, &bounds, nullptr, nullptr, 0);
  };
  GWorldPtr gw = nullptr;
  ASSERT_EQ(newWorld(&gw), noErr);

  // The lookup gives an untyped pointer, so the cast has to match the routine's real signature;
  // the compiler can't check it.
  auto pixMap = reinterpret_cast<PixMapHandle (*)(GWorldPtr)>(
      CFBundleGetFunctionPointerForName(bundle, CFSTR("GetGWorldPixMap")));
  auto depth = reinterpret_cast<int16_t (*)(PixMapHandle)>(
      CFBundleGetFunctionPointerForName(bundle, CFSTR("GetPixDepth")));
  auto dispose = reinterpret_cast<void (*)(GWorldPtr)>(
      CFBundleGetFunctionPointerForName(bundle, CFSTR("DisposeGWorld")));
  // These are fatal because the pointers are called next, and a null one would crash the whole
  // test program.
  ASSERT_NE(pixMap, nullptr);
  ASSERT_NE(depth, nullptr);
  ASSERT_NE(dispose, nullptr);
  EXPECT_EQ(depth(pixMap(gw)), 24);
  // Every one of the thirteen is there, and nothing by a made-up name.
  for (const char* name : {"BackColor", "ForeColor", "EraseRect", "GetPortBounds", "GetPixRowBytes",
                           "GetPixBaseAddr", "LockPixels", "UnlockPixels", "GetGWorld", "SetGWorld"})
    EXPECT_NE(CFBundleGetFunctionPointerForName(bundle, CFStringMakeConstantString(name)), nullptr) << name;
  EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, CFSTR("CapvoxNoSuchRoutine")), nullptr);
  EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, nullptr), nullptr);

  // The routines act on the platform's own state.
  dispose(gw);
  EXPECT_EQ(pt::live("gworld"), 0);
  EXPECT_EQ(pt::count_calls("DisposeGWorld"), 1);

  // A second bundle on the same executable gives the same routines.
  CFBundleRef again = load_bundle(kUserDomain, "ApplicationServices.framework");
  ASSERT_NE(again, nullptr);
  // Asking for another domain still leads to the same executable, so the address must equal the
  // one found through the first bundle.
  EXPECT_EQ(CFBundleGetFunctionPointerForName(again, CFSTR("GetPixDepth")), reinterpret_cast<void*>(depth));
  // Both load_bundle results are owned separately. Leaving out either release would leave a live
  // object for TearDown to report.
  CFRelease(again);
  CFRelease(bundle);
}

// The folder is missing, then appears; a folder without the bundle loads nothing.
TEST_F(Frameworks, MissingFolderThenFoundLater) {
  // Taken before the folder is overridden, because the symlink and the check after reset both need
  // the default path.
  const std::string real = pt::frameworks_folder();
  const std::string root = temp_dir();
  ASSERT_FALSE(root.empty());

  pt::set_frameworks_folder("");
  FSRef ref;
  EXPECT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, true, &ref), fnfErr);
  EXPECT_EQ(load_bundle(kOnAppropriateDisk, "ApplicationServices.framework"), nullptr);

  const std::string folder = root + "/Frameworks";
  pt::set_frameworks_folder(folder);
  EXPECT_EQ(pt::frameworks_folder(), folder);
  // With the create flag false, a missing folder is reported and not made, although its parent
  // exists.
  EXPECT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, false, &ref), fnfErr);
  // Creation makes just the last level: here the parents are missing too, so even a true flag
  // gives fnfErr.
  pt::set_frameworks_folder(root + "/no/such/Frameworks");
  EXPECT_EQ(FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, true, &ref), fnfErr);
  pt::set_frameworks_folder(folder);
  // Asked to, the Folder Manager makes the folder; it holds no bundle yet.
  EXPECT_EQ(load_bundle(kOnAppropriateDisk, "ApplicationServices.framework"), nullptr);
  struct stat st{};
  // A null bundle doesn't say which step failed. Finding the folder on disk shows that
  // FSFindFolder created it and that a later step refused.
  EXPECT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(pt::live("cfobject"), 0);

  // A bundle directory without its executable: made, but does not load.
  const std::string bundleDir = folder + "/ApplicationServices.framework";
  ASSERT_EQ(mkdir(bundleDir.c_str(), 0755), 0);
  EXPECT_EQ(load_bundle(kOnAppropriateDisk, "ApplicationServices.framework"), nullptr);
  EXPECT_EQ(pt::live("cfobject"), 0);

  // Linking to the real executable completes the layout, name.framework/name, so the same
  // directory that failed above now loads.
  ASSERT_EQ(symlink((real + "/ApplicationServices.framework/ApplicationServices").c_str(),
                    (bundleDir + "/ApplicationServices").c_str()),
            0);
  CFBundleRef bundle = load_bundle(kOnAppropriateDisk, "ApplicationServices.framework");
  ASSERT_NE(bundle, nullptr);
  EXPECT_NE(CFBundleGetFunctionPointerForName(bundle, CFSTR("GetPixDepth")), nullptr);
  CFRelease(bundle);

  // Reset also drops the folder override, so the default path is back before the temporary tree is
  // removed.
  pt::reset();
  EXPECT_EQ(pt::frameworks_folder(), real);
  // Removal goes from the inside out, since rmdir takes only empty directories.
  unlink((bundleDir + "/ApplicationServices").c_str());
  rmdir(bundleDir.c_str());
  rmdir(folder.c_str());
  rmdir(root.c_str());
}

TEST_F(Frameworks, FolderRefsCarryLongPaths) {
  const std::string root = temp_dir();
  ASSERT_FALSE(root.empty());
  std::string path = root;
  // Each round adds 61 characters. From a 27-character root, nine rounds give 576 and the tenth
  // gives 637, which ends the loop; the ref then has to lead back to that whole path.
  while (path.size() < 600) {
    path += "/" + std::string(60, 'd');
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  pt::set_frameworks_folder(path);
  FSRef ref;
  ASSERT_EQ(FSFindFolder(kSystemDomain, kFrameworksFolderType, false, &ref), noErr);
  std::string back;
  ASSERT_TRUE(capvox::platform::folders::ref_path(&ref, &back));
  EXPECT_EQ(back, path);
  // A zeroed ref that FSFindFolder never filled in must be refused, and with a null output there
  // is nowhere to write a path.
  FSRef junk{};
  EXPECT_FALSE(capvox::platform::folders::ref_path(&junk, nullptr));
  EXPECT_EQ(CFURLCreateFromFSRef(kCFAllocatorDefault, &junk), nullptr);
  EXPECT_EQ(CFURLCreateFromFSRef(kCFAllocatorDefault, nullptr), nullptr);
  EXPECT_EQ(FSFindFolder(kSystemDomain, kFrameworksFolderType, false, nullptr), paramErr);
  // The configured folder exists, so fnfErr here comes from the folder type alone.
  EXPECT_EQ(FSFindFolder(kSystemDomain, FourCC("pref"), false, &ref), fnfErr);
  // Cutting at the last slash walks back up from the deepest directory, 637 to 576 and so on,
  // until the path is the root again, which is removed separately.
  while (path.size() > root.size()) {
    rmdir(path.c_str());
    path.resize(path.rfind('/'));
  }
  rmdir(root.c_str());
}

TEST_F(Frameworks, ReferenceCountsAndForeignObjects) {
  // In MacRoman the byte 0x8E is an accented e. Alone it is not valid UTF-8, so the encoding
  // argument has to be honoured for this to succeed.
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "caf\x8e", kCFStringEncodingMacRoman);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pt::live("cfobject"), 1);
  // The live count is of objects, not references: the retain brings this one to two references,
  // the first release to one, and only the second release makes the count zero.
  EXPECT_EQ(CFRetain(s), s);
  CFRelease(s);
  EXPECT_EQ(pt::live("cfobject"), 1);
  CFRelease(s);
  EXPECT_EQ(pt::live("cfobject"), 0);
  CFRelease(s);  // released already: ignored

  // Constant strings are shared and never freed.
  CFStringRef c = CFSTR("ApplicationServices.framework");
  EXPECT_EQ(c, CFSTR("ApplicationServices.framework"));
  CFRelease(c);
  CFRelease(c);
  EXPECT_EQ(pt::live("cfobject"), 0);

  // The array stays zero so that the loop at the end can detect a stray write by a call that took
  // it for an object.
  int junk[8] = {};
  CFRelease(junk);
  EXPECT_EQ(CFRetain(junk), static_cast<CFTypeRef>(junk));
  CFRelease(nullptr);
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingUTF8), nullptr);
  // The byte 0xFF can't occur in UTF-8, so creation fails rather than storing bad text. The next
  // call has good text but an encoding value that is not accepted.
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "\xff\xfe", kCFStringEncodingUTF8), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "x", 0x0C000100), nullptr);
  // Objects of the wrong kind are refused, not reinterpreted.
  CFStringRef name = CFSTR("x");
  EXPECT_EQ(CFBundleCreate(kCFAllocatorDefault, reinterpret_cast<CFURLRef>(name)), nullptr);
  EXPECT_FALSE(CFBundleLoadExecutable(reinterpret_cast<CFBundleRef>(const_cast<__CFString*>(name))));
  EXPECT_EQ(CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, reinterpret_cast<CFURLRef>(name), name, false),
            nullptr);
  for (int i : junk) EXPECT_EQ(i, 0);
}

// An injected fault makes each step answer null (false) without leaking.
TEST_F(Frameworks, FaultsAtEveryStep) {
  for (const char* step : {"FSFindFolder", "CFURLCreateFromFSRef", "CFStringCreateWithCString",
                           "CFURLCreateCopyAppendingPathComponent", "CFBundleCreate", "CFBundleLoadExecutable"}) {
    SCOPED_TRACE(step);
    // The fault is used up by the next call of that name, so each round starts clean. A late step
    // is the hardest on cleanup: when CFBundleLoadExecutable fails, folder, url and bundle all
    // exist and must be released.
    pt::fail_next(step, fnfErr);
    EXPECT_EQ(load_bundle(kOnAppropriateDisk, "ApplicationServices.framework"), nullptr);
    EXPECT_EQ(pt::live("cfobject"), 0);
  }
  // One fault per round makes six. A smaller number would mean that a step was never reached or
  // that its name didn't match.
  EXPECT_EQ(pt::faults_fired(), 6);
  CFBundleRef bundle = load_bundle(kOnAppropriateDisk, "ApplicationServices.framework");
  ASSERT_NE(bundle, nullptr);
  pt::fail_next("CFBundleGetFunctionPointerForName", -1);
  EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, CFSTR("GetPixDepth")), nullptr);
  EXPECT_NE(CFBundleGetFunctionPointerForName(bundle, CFSTR("GetPixDepth")), nullptr);
  CFRelease(bundle);

  auto found = pt::calls_of("FSFindFolder");
  ASSERT_FALSE(found.empty());
  // The log keeps arguments as integers in call order: the domain, the folder type, and the create
  // flag true as 1.
  EXPECT_EQ(found.back().values, (std::vector<int64_t>{kOnAppropriateDisk, kFrameworksFolderType, 1}));
}

TEST_F(Frameworks, EnterMoviesAndClock) {
  EXPECT_EQ(EnterMovies(), noErr);
  // The injected code comes back as the result, and the failed call is logged as well, hence the
  // count of two.
  pt::fail_next("EnterMovies", -108);
  EXPECT_EQ(EnterMovies(), -108);
  EXPECT_EQ(pt::count_calls("EnterMovies"), 2);

  pt::use_virtual_clock(true);
  // The time lies above 32 bits so that both halves are tested: (5 << 32) + 17 splits into hi 5
  // and lo 17. Advancing by 1000 gives lo 1017 with no carry.
  pt::set_clock(std::chrono::microseconds((uint64_t{5} << 32) + 17));
  UnsignedWide t{};
  Microseconds(&t);
  EXPECT_EQ(t.hi, 5u);
  EXPECT_EQ(t.lo, 17u);
  pt::advance_clock(std::chrono::microseconds(1000));
  Microseconds(&t);
  EXPECT_EQ(t.lo, 1017u);
  Microseconds(nullptr);
}

}  // namespace
