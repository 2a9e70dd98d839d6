// File specs: paths to specs and back, Mac Roman names, the directory table, and the
// errors for names and directories that do not fit.
#include <platform/base.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fixture.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory of its own, with helpers that turn a spec back into text for
// comparison.
class Files : public PlatformTest {
 protected:
  std::string dir;  // resolved, as the platform answers it

  void SetUp() override {
    PlatformTest::SetUp();
    char tmpl[] = "/tmp/capvox-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char resolved[PATH_MAX];
    // The tests compare answered paths with this one as plain strings, so a symbolic link in the
    // temporary path has to be resolved first.
    ASSERT_NE(realpath(tmpl, resolved), nullptr);
    dir = resolved;
  }
  void TearDown() override {
    fs::remove_all(dir);
    PlatformTest::TearDown();
  }

  // A failure comes back as text such as "error -43" instead of a path, so a mismatch in an
  // expectation shows the code. Specs that name no existing file still give a path.
  static std::string back(const FSSpec& spec) {
    char path[PATH_MAX + 256];
    OSErr err = CapvoxPathFromFSSpec(&spec, path, sizeof path);
    return err == noErr ? path : "error " + std::to_string(err);
  }
  // The name is a Pascal string: byte 0 is the length and the characters start at byte 1, with no
  // NUL to rely on.
  static std::string name_of(const FSSpec& spec) {
    return std::string(reinterpret_cast<const char*>(spec.name + 1), spec.name[0]);
  }
};

// Fills a spec with a pattern that no successful call leaves behind, so that untouched() can tell
// whether a failing call wrote anything to it.
FSSpec sentinel() {
  FSSpec s;
  std::memset(&s, 0xA5, sizeof s);
  return s;
}
bool untouched(const FSSpec& s) {
  FSSpec ref = sentinel();
  return std::memcmp(&s, &ref, sizeof s) == 0;
}

TEST_F(Files, RoundTripForExistingAndNewFilesSharingTheirDirectory) {
  // The temporary stream closes at the end of this statement, so the file exists before the next
  // call looks for it.
  std::ofstream(dir + "/take.mov") << "x";
  FSSpec have = sentinel(), fresh = sentinel();
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/take.mov").c_str(), &have), noErr);
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/next.mov").c_str(), &fresh), noErr);  // not made yet
  EXPECT_EQ(have.vRefNum, kCapvoxVolumeRefNum);
  EXPECT_EQ(name_of(have), "take.mov");
  // The name record is 64 bytes, the length and up to 63 characters. "take.mov" uses bytes 0 to 8,
  // and 9 to 63 must be cleared, or the whole-record comparisons below would depend on old
  // contents.
  for (int i = 1 + have.name[0]; i < 64; ++i) EXPECT_EQ(have.name[i], 0) << "stale byte " << i;
  EXPECT_EQ(have.parID, fresh.parID);
  EXPECT_EQ(back(have), dir + "/take.mov");
  EXPECT_EQ(back(fresh), dir + "/next.mov");

  // Another spelling of the same directory gets the same ID; a subdirectory another.
  fs::create_directory(dir + "/sub");
  FSSpec dotted, inner;
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/sub/..//take.mov").c_str(), &dotted), noErr);
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/sub/x.mov").c_str(), &inner), noErr);
  EXPECT_EQ(dotted.parID, have.parID);
  EXPECT_NE(inner.parID, have.parID);
  EXPECT_EQ(back(inner), dir + "/sub/x.mov");

  // Built from the directory ID and a name: filled either way, fnfErr while absent.
  FSSpec made = sentinel();
  EXPECT_EQ(FSMakeFSSpec(0, have.parID, have.name, &made), noErr);
  // Volume 0 was passed in, yet the result equals a spec that carries the real volume number, so
  // the call fills that in.
  EXPECT_EQ(std::memcmp(&made, &have, sizeof made), 0);
  EXPECT_EQ(FSMakeFSSpec(kCapvoxVolumeRefNum, fresh.parID, fresh.name, &made), fnfErr);
  EXPECT_EQ(back(made), dir + "/next.mov");

  // The root directory joins without a doubled slash.
  FSSpec root;
  ASSERT_EQ(CapvoxFSSpecFromPath("/capvox-nothing.mov", &root), noErr);
  EXPECT_EQ(back(root), "/capvox-nothing.mov");
}

TEST_F(Files, NamesAreMacRomanAndAnyOtherNameHasAStandIn) {
  FSSpec spec;
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/café.mov").c_str(), &spec), noErr);
  // The é takes two bytes in the UTF-8 path and the single byte 0x8E in Mac Roman.
  EXPECT_EQ(name_of(spec), "caf\x8E.mov");
  EXPECT_EQ(back(spec), dir + "/café.mov");

  // 63 Mac Roman bytes are 64 in UTF-8: the limit is on the Mac Roman form.
  std::string longest = std::string(62, 'a') + "é";
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/" + longest).c_str(), &spec), noErr);
  EXPECT_EQ(spec.name[0], 63);
  EXPECT_EQ(back(spec), dir + "/" + longest);

  // Names the record cannot hold get a stand-in of at most 63 bytes that leads back
  // to them, the same one each time, and FSMakeFSSpec takes it too.
  std::set<std::string> stand_ins;
  // The names fail to fit in different ways: too long in Mac Roman, characters it lacks, a byte
  // that is not valid UTF-8, and lengths up to 255 bytes, the longest accepted here.
  for (const std::string& name : {std::string(64, 'a'), std::string(63, 'a') + "é", std::string("日本.mov"),
                                  std::string("日本 ü.mjpeg"), std::string("\xFF.mov"), std::string(255, 'b'),
                                  std::string(250, 'c') + ".mov"}) {
    SCOPED_TRACE(name);
    FSSpec s = sentinel(), again;
    ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/" + name).c_str(), &s), noErr);
    EXPECT_LE(s.name[0], 63);
    EXPECT_NE(name_of(s).find('#'), std::string::npos) << name_of(s);
    EXPECT_EQ(back(s), dir + "/" + name);
    ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/" + name).c_str(), &again), noErr);
    // The second spec started uninitialised, so equality also shows that the call writes the whole
    // record.
    EXPECT_EQ(std::memcmp(&s, &again, sizeof s), 0);
    FSSpec made;
    EXPECT_EQ(FSMakeFSSpec(0, s.parID, s.name, &made), fnfErr);
    EXPECT_EQ(back(made), dir + "/" + name);
    stand_ins.insert(name_of(s));
  }
  EXPECT_EQ(stand_ins.size(), 7u);
  FSSpec s;
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/" + std::string(250, 'c') + ".mov").c_str(), &s), noErr);
  EXPECT_EQ(name_of(s).substr(name_of(s).size() - 4), ".mov");
  // A short name spelled like a stand-in of another file is not taken for it.
  std::string like = name_of(s);
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/" + like).c_str(), &spec), noErr);
  EXPECT_EQ(back(spec), dir + "/" + like);

  struct Bad {
    const char* why;
    std::string name;
  };
  // 256 bytes is one past the longest name accepted above. The path ending in a slash leaves an
  // empty last part, which is refused like the empty name.
  for (const Bad& b : {Bad{"256 bytes", std::string(256, 'a')}, Bad{"empty", ""}, Bad{"trailing slash", "sub/"},
                       Bad{"dot", "."}, Bad{"dot dot", ".."}}) {
    SCOPED_TRACE(b.why);
    FSSpec s2 = sentinel();
    EXPECT_EQ(CapvoxFSSpecFromPath((dir + "/" + b.name).c_str(), &s2), bdNamErr);
    EXPECT_TRUE(untouched(s2));
  }
  EXPECT_EQ(CapvoxFSSpecFromPath("", &spec), bdNamErr);
}

TEST_F(Files, MissingDirectoriesAndForeignSpecs) {
  std::ofstream(dir + "/plain") << "x";
  // The second path uses a regular file as its directory, which counts as no directory at all.
  for (std::string path : {dir + "/missing/a.mov", dir + "/plain/a.mov"}) {
    SCOPED_TRACE(path);
    FSSpec s = sentinel();
    EXPECT_EQ(CapvoxFSSpecFromPath(path.c_str(), &s), dirNFErr);
    EXPECT_TRUE(untouched(s));
  }
  FSSpec s = sentinel();
  EXPECT_EQ(CapvoxFSSpecFromPath(nullptr, &s), paramErr);
  EXPECT_EQ(CapvoxFSSpecFromPath((dir + "/a").c_str(), nullptr), paramErr);

  FSSpec good;
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/a.mov").c_str(), &good), noErr);
  // Sets the length byte apart from the characters, so the two can disagree: "a" with length 200
  // claims more than the 63 the record holds. Only n.size() bytes are copied, so n must fit the
  // record.
  auto with_name = [&](const std::string& n, int length) {
    FSSpec r = good;
    r.name[0] = static_cast<uint8_t>(length);
    std::memcpy(r.name + 1, n.data(), n.size());
    return r;
  };
  FSSpec other_volume = good, unknown_dir = good;
  other_volume.vRefNum = 3;
  unknown_dir.parID = good.parID + 1000;
  struct Case {
    const char* why;
    FSSpec spec;
    OSErr err;
  };
  // Names that would reach outside the directory are refused, not joined.
  for (const Case& c : {Case{"other volume", other_volume, nsvErr}, Case{"unknown directory", unknown_dir, dirNFErr},
                        Case{"empty name", with_name("", 0), bdNamErr},
                        Case{"length past the record", with_name("a", 200), bdNamErr},
                        Case{"slash", with_name("../etc", 6), bdNamErr}, Case{"dot dot", with_name("..", 2), bdNamErr},
                        Case{"NUL", with_name(std::string("a\0b", 3), 3), bdNamErr}}) {
    SCOPED_TRACE(c.why);
    // Old text in the buffer shows that a failed call empties it and does not leave a path that
    // looks valid.
    char path[64] = "stale";
    EXPECT_EQ(CapvoxPathFromFSSpec(&c.spec, path, sizeof path), c.err);
    EXPECT_STREQ(path, "");
    FSSpec made = sentinel();
    // Both directions must refuse a bad spec with the same error.
    EXPECT_EQ(FSMakeFSSpec(c.spec.vRefNum, c.spec.parID, c.spec.name, &made), c.err);
    EXPECT_TRUE(untouched(made));
  }

  // A reset forgets the table, and an ID from before it names nothing afterwards.
  pt::reset();
  EXPECT_EQ(back(good), "error " + std::to_string(dirNFErr));
  FSSpec again;
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/a.mov").c_str(), &again), noErr);
  // The same directory gets a new ID after the reset, so a spec kept from before cannot quietly
  // point into some other directory.
  EXPECT_NE(again.parID, good.parID);
}

TEST_F(Files, SmallCapacityWritesNothingPastIt) {
  FSSpec spec;
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/a.mov").c_str(), &spec), noErr);
  const std::string want = dir + "/a.mov";
  // The eight extra bytes are guards: any write past the stated capacity would change a '#'.
  std::string buf(want.size() + 8, '#');
  EXPECT_EQ(CapvoxPathFromFSSpec(&spec, buf.data(), want.size()), paramErr);  // no room for the NUL
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf.substr(want.size()), std::string(8, '#'));
  // With capacity 0 there is not even room for the NUL that empties the buffer.
  EXPECT_EQ(CapvoxPathFromFSSpec(&spec, buf.data(), 0), paramErr);
  ASSERT_EQ(CapvoxPathFromFSSpec(&spec, buf.data(), want.size() + 1), noErr);
  EXPECT_EQ(buf.c_str(), want);
  // The terminating NUL took the first of the eight guards, so seven remain.
  EXPECT_EQ(buf.substr(want.size() + 1), std::string(7, '#'));
  EXPECT_EQ(CapvoxPathFromFSSpec(nullptr, buf.data(), buf.size()), paramErr);
}

TEST_F(Files, FaultsAndTheCallLog) {
  FSSpec spec = sentinel();
  const std::string path = dir + "/a.mov";
  // A scripted failure applies to one call only: the same call with the same arguments succeeds
  // just after.
  pt::fail_next("CapvoxFSSpecFromPath", ioErr);
  EXPECT_EQ(CapvoxFSSpecFromPath(path.c_str(), &spec), ioErr);
  EXPECT_TRUE(untouched(spec));
  ASSERT_EQ(CapvoxFSSpecFromPath(path.c_str(), &spec), noErr);

  char out[PATH_MAX];
  pt::fail_next("CapvoxPathFromFSSpec", ioErr);
  EXPECT_EQ(CapvoxPathFromFSSpec(&spec, out, sizeof out), ioErr);
  pt::fail_next("FSMakeFSSpec", ioErr);
  FSSpec made = sentinel();
  EXPECT_EQ(FSMakeFSSpec(0, spec.parID, spec.name, &made), ioErr);
  EXPECT_TRUE(untouched(made));

  auto logged = pt::calls_of("CapvoxPathFromFSSpec");
  // The failed call is logged too, with its arguments; the value at index 2 is the capacity.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].values.at(2), static_cast<int64_t>(sizeof out));
  // One call failed by script and one succeeded, and both count.
  EXPECT_EQ(pt::count_calls("CapvoxFSSpecFromPath"), 2);
  EXPECT_EQ(pt::faults_fired(), 3);
}

}  // namespace
