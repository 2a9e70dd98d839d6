// Outputs, the data output, empty movie files and the grabber's movie, as host code
// sees them: values passed to the platform, neutral results, and references held.
#include "movie/recording_fixture.h"

#include <sys/statvfs.h>
#include <unistd.h>
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace movie_test {
namespace {

using Outputs = RecordingTest;

// Checks outputs, data outputs and movies by pairing a host operation with the platform call it
// causes and with the references left afterwards. The usual path is to clear the call log, run the
// operation and read the recorded arguments here; at(0) takes the first call since the log was
// cleared and throws if there was none, so repeated cases clear it each time. fail_next makes a
// coming platform call fail, and LastError, kept separately by grabber and output, then carries
// its code. Live counts and ref_count show who still holds an object.
int64_t Arg(const char* routine, size_t i) { return pt::calls_of(routine).at(0).values.at(i); }

TEST_F(Outputs, NewOutputForcesRecordToDiskAndKeepsTheFlagsAsGiven) {
  Load();
  Object g = Grabber(false);
  // The count before any output is made; NewOutput makes an alias handle for its file and has to
  // bring the count back to this.
  const int64_t handles = pt::live("handle");
  for (int32_t flags : {0, 8}) {
    pt::clear_calls();
    Object out = NewOutput(g, dir / ("out" + std::to_string(flags) + ".mov"), flags);
    ASSERT_TRUE(out);
    EXPECT_EQ(LastError(g), 0);
    EXPECT_EQ(Arg("SGNewOutput", 2), rAliasType);
    // Bit 0 is added for the platform alone: 8 goes out as 9, while the Flags property below still
    // reads 8.
    EXPECT_EQ(Arg("SGNewOutput", 3), flags | 1);
    EXPECT_EQ(Int(out, "Flags"), flags);
    EXPECT_EQ(LastError(out), 0);
    EXPECT_EQ(Int(out, "SeqGrabHandle"), Int(g, "SequenceGrabberHandle"));
    EXPECT_NE(Int(out, "OutputHandle"), 0);
    EXPECT_EQ(pt::live("handle"), handles) << "the alias is disposed";
  }
  // Each output went out of scope at the end of its loop pass, and dropping the last host
  // reference disposed the platform output without a Close.
  EXPECT_EQ(pt::live("output"), 0) << "outputs dropped by host code are disposed";
  Call(g, "Close");
}

TEST_F(Outputs, NewOutputGivesNilWithTheReasonInLastError) {
  Load();
  Object never = rt->make("CapvoxKTZ");
  EXPECT_FALSE(NewOutput(never, dir / "a.mov"));
  EXPECT_EQ(LastError(never), -1);

  Object g = Grabber(false);
  const int64_t handles = pt::live("handle");
  EXPECT_FALSE(std::holds_alternative<Object>(Call(g, "NewOutput", {Value(), 0})));
  EXPECT_EQ(LastError(g), -1);
  // A folder that does not exist, and a name of 256 characters, one more than the 255 that common
  // file systems allow. Both end in -1, not in a platform code.
  for (const std::string& path : {dir / "no-such-folder/a.mov", dir / std::string(256, 'n')}) {
    EXPECT_FALSE(NewOutput(g, path)) << path;
    EXPECT_EQ(LastError(g), -1) << path;
  }
  // The two faults lie on either side of the alias: the first stops it being made, the second
  // comes when it exists already, so the handle count shows that it is freed on that path too.
  struct {
    const char* routine;
    int32_t code;
  } faults[] = {{"QTNewAlias", memFullErr}, {"SGNewOutput", paramErr}};
  for (auto f : faults) {
    pt::fail_next(f.routine, f.code);
    EXPECT_FALSE(NewOutput(g, dir / "a.mov")) << f.routine;
    EXPECT_EQ(LastError(g), f.code) << f.routine;
    EXPECT_EQ(pt::live("handle"), handles) << f.routine;
  }
  EXPECT_EQ(pt::live("output"), 0);
  Call(g, "Close");
}

TEST_F(Outputs, APlatformOutputWithoutAHostObjectIsDisposed) {
  // Without this service the host object cannot be made after SGNewOutput has succeeded, leaving a
  // platform output that nothing would own.
  Load({.removed_services = {"PluginNewInstance"}});
  Object g = Grabber(false);
  EXPECT_FALSE(NewOutput(g, dir / "a.mov"));
  // LastError is 0 although the result is nil, so host code has to test the object and not the
  // error.
  EXPECT_EQ(LastError(g), 0);  // SGNewOutput's answer
  EXPECT_EQ(pt::count_calls("SGDisposeOutput"), 1);
  EXPECT_EQ(pt::live("output"), 0);
  Call(g, "Close");
}

TEST_F(Outputs, BindingAChannelHoldsTheOutputOnceAndDropsItOnRefusal) {
  Load();
  Object g = Grabber(false);
  Object out = NewOutput(g, dir / "a.mov");
  ASSERT_TRUE(out);

  pt::clear_calls();
  rt->set(g, "VideoOutput", Value());
  EXPECT_FALSE(std::holds_alternative<Object>(rt->get(g, "VideoOutput")));
  EXPECT_EQ(LastError(g), -1);
  EXPECT_EQ(pt::count_calls("SGSetChannelOutput"), 0);

  for (int i = 0; i < 2; ++i) {
    rt->set(g, "VideoOutput", out);
    EXPECT_EQ(LastError(g), 0);
    EXPECT_EQ(ht::ref_count(*rt, out), 2) << "the host's and the grabber's";
  }
  EXPECT_EQ(std::get<Object>(rt->get(g, "VideoOutput")).get(), out.get());
  EXPECT_EQ(Arg("SGSetChannelOutput", 2), Int(out, "OutputHandle"));

  pt::fail_next("SGSetChannelOutput", cantDoThatInCurrentMode);
  rt->set(g, "VideoOutput", out);
  EXPECT_EQ(LastError(g), cantDoThatInCurrentMode);
  EXPECT_FALSE(std::holds_alternative<Object>(rt->get(g, "VideoOutput")));
  EXPECT_EQ(ht::ref_count(*rt, out), 1);

  // No sound channel: nothing to bind.
  rt->set(g, "AudioOutput", out);
  EXPECT_EQ(LastError(g), -1);
  EXPECT_FALSE(std::holds_alternative<Object>(rt->get(g, "AudioOutput")));

  // A bound output outlives the host's reference; tearing the grabber down drops it.
  rt->set(g, "VideoOutput", out);
  out.reset();
  EXPECT_EQ(ht::live(*rt, "CapvoxOutputKTZ"), 1);
  Call(g, "Close");
  EXPECT_EQ(ht::live(*rt, "CapvoxOutputKTZ"), 0);
}

TEST_F(Outputs, MaximumSegmentSizeIsTruncatedTowardZero) {
  Load();
  Object g = Grabber(false);
  Object out = NewOutput(g, dir / "a.mov");
  // The double is cut to a signed 64-bit integer: 1.9 becomes 1 and -1.5 becomes -1, which the
  // platform refuses. 5000000000 needs more than 32 bits and passes whole, and 1e30 stops at
  // INT64_MAX.
  struct {
    double set;
    int64_t passed;
    int32_t error;
  } cases[] = {{1.9, 1, noErr}, {-1.5, -1, paramErr}, {5000000000.0, 5000000000, noErr}, {1e30, INT64_MAX, noErr}};
  for (auto c : cases) {
    pt::clear_calls();
    rt->set(out, "MaximumSegmentSize", c.set);
    EXPECT_EQ(Arg("SGSetOutputMaximumOffset", 2), c.passed) << c.set;
    EXPECT_EQ(LastError(out), c.error) << c.set;
  }
  // Set again because the last case left INT64_MAX in force; 5000000000 comes back exactly as a
  // double.
  rt->set(out, "MaximumSegmentSize", 5000000000.0);
  EXPECT_EQ(Double(out, "MaximumSegmentSize"), 5000000000.0);
  pt::fail_next("SGGetOutputMaximumOffset", paramErr);
  // -1.0 marks a failed read, since 0 or more could be a real limit; the reason is in the output's
  // LastError.
  EXPECT_EQ(Double(out, "MaximumSegmentSize"), -1.0);
  EXPECT_EQ(LastError(out), paramErr);
  EXPECT_EQ(LastError(g), 0) << "the grabber's LastError is the output's own";
  Call(g, "Close");
}

TEST_F(Outputs, StorageSpaceFallsBackToTheUnsigned32BitCount) {
  Load();
  Object g = Grabber(false);
  Object out = NewOutput(g, dir / "a.mov");
  pt::set_storage_space(5000000000);
  EXPECT_EQ(Double(out, "StorageSpaceRemaining"), 5000000000.0);
  pt::set_storage_space(3000000000);
  // With the 64-bit query failing, the 32-bit one is asked. 3000000000 is above 2147483647, so a
  // signed reading of its answer would be negative.
  pt::fail_next("SGGetDataOutputStorageSpaceRemaining64", paramErr);
  EXPECT_EQ(Double(out, "StorageSpaceRemaining"), 3000000000.0);
  // The fallback's success replaces the error of the first query, so host code does not see that
  // it was used.
  EXPECT_EQ(LastError(out), 0);
  pt::set_storage_space(5000000000);
  pt::fail_next("SGGetDataOutputStorageSpaceRemaining64", paramErr);
  EXPECT_EQ(Double(out, "StorageSpaceRemaining"), 4294967295.0) << "the 32-bit count stops at its largest";
  pt::set_storage_space(3000000000);
  pt::fail_next("SGGetDataOutputStorageSpaceRemaining64", paramErr);
  // Both queries have to fail before the property gives -1.0, and the code kept is that of the
  // second.
  pt::fail_next("SGGetDataOutputStorageSpaceRemaining", ioErr);
  EXPECT_EQ(Double(out, "StorageSpaceRemaining"), -1.0);
  EXPECT_EQ(LastError(out), ioErr);

  // Unscripted: the real free space of the output's file system.
  pt::set_storage_space(-1);
  struct statvfs st{};
  ASSERT_EQ(statvfs(dir.path.c_str(), &st), 0);
  // Blocks open to ordinary users times the fragment size, in bytes.
  const double free = double(st.f_bavail) * double(st.f_frsize);
  // Free space can change between the two readings, so they may differ by 5 percent or 1e8 bytes,
  // whichever is larger.
  EXPECT_NEAR(Double(out, "StorageSpaceRemaining"), free, std::max(free * 0.05, 1e8));
  Call(g, "Close");
}

TEST_F(Outputs, NextOutputHoldsTheLatestOnly) {
  Load();
  Object g = Grabber(false);
  Object out = NewOutput(g, dir / "a.mov"), b = NewOutput(g, dir / "b.mov"), c = NewOutput(g, dir / "c.mov");
  pt::clear_calls();
  rt->set(out, "NextOutput", Value());
  EXPECT_EQ(LastError(out), -1);
  EXPECT_EQ(pt::count_calls("SGSetOutputNextOutput"), 0);

  rt->set(out, "NextOutput", b);
  rt->set(out, "NextOutput", c);
  EXPECT_EQ(LastError(out), 0);
  EXPECT_EQ(std::get<Object>(rt->get(out, "NextOutput")).get(), c.get());
  EXPECT_EQ(ht::ref_count(*rt, b), 1);
  EXPECT_EQ(ht::ref_count(*rt, c), 2);

  pt::fail_next("SGSetOutputNextOutput", paramErr);
  rt->set(out, "NextOutput", b);
  EXPECT_EQ(LastError(out), paramErr);
  EXPECT_EQ(std::get<Object>(rt->get(out, "NextOutput")).get(), c.get());
  rt->set(out, "NextOutput", out);  // an output cannot follow itself
  EXPECT_EQ(LastError(out), paramErr);
  Call(g, "Close");
}

TEST_F(Outputs, AClosedOutputAnswersNeutrally) {
  Load();
  Object g = Grabber(false);
  Object out = NewOutput(g, dir / "a.mov"), next = NewOutput(g, dir / "b.mov");
  rt->set(out, "NextOutput", next);
  rt->set(out, "Flags", 4);
  ASSERT_EQ(Int(out, "Flags"), 4);
  const int32_t grabber = Int(out, "SeqGrabHandle");
  Call(out, "Close");
  EXPECT_EQ(ht::ref_count(*rt, next), 1) << "the chained output is released";
  EXPECT_EQ(Int(out, "OutputHandle"), 0);
  EXPECT_EQ(Int(out, "SeqGrabHandle"), grabber);
  EXPECT_EQ(Double(out, "MaximumSegmentSize"), -1.0);
  EXPECT_EQ(LastError(out), -1);
  EXPECT_EQ(Double(out, "StorageSpaceRemaining"), -1.0);
  rt->set(out, "Flags", 6);
  EXPECT_EQ(Int(out, "Flags"), 4);
  Call(out, "Close");
  EXPECT_EQ(pt::count_calls("SGDisposeOutput"), 1);

  // One that host code made itself was never open.
  Object own = rt->make("CapvoxOutputKTZ");
  EXPECT_EQ(Double(own, "MaximumSegmentSize"), -1.0);
  rt->set(own, "NextOutput", next);
  EXPECT_EQ(LastError(own), -1);
  Call(g, "Close");
}

TEST_F(Outputs, GetDataOutputReleasesWhatTheVariableHeld) {
  Load();
  Object never = rt->make("CapvoxKTZ");
  std::vector<Value> args = {File(dir / "old.mov"), 7};
  EXPECT_EQ(ht::live(*rt, "FolderItem"), 1);
  rt->call(never, "GetDataOutput", args);
  EXPECT_FALSE(std::holds_alternative<Object>(args[0]));
  EXPECT_EQ(std::get<int32_t>(args[1]), 0);
  EXPECT_EQ(LastError(never), -1);
  EXPECT_EQ(ht::live(*rt, "FolderItem"), 0);

  Object g = Grabber(false);
  rt->call(g, "GetDataOutput", args);
  EXPECT_EQ(LastError(g), paramErr) << "no data output yet";
  Call(g, "SetDataOutput", {Value(), 0});
  EXPECT_EQ(LastError(g), -1);
  Call(g, "SetDataOutput", {File(dir / "missing/x.mov"), 0});
  EXPECT_EQ(LastError(g), -1);
  Call(g, "SetDataOutput", {File(dir / "movie.mov"), 1});
  EXPECT_EQ(LastError(g), 0);
  rt->call(g, "GetDataOutput", args);
  EXPECT_EQ(LastError(g), 0);
  ASSERT_TRUE(std::holds_alternative<Object>(args[0]));
  EXPECT_EQ(rt->path(std::get<Object>(args[0])), std::filesystem::canonical(dir.path).string() + "/movie.mov");
  EXPECT_EQ(std::get<int32_t>(args[1]), 1);
  Call(g, "SetDataOutput", {File(dir / "movie.mov"), seqGrabToMemory});
  EXPECT_EQ(LastError(g), paramErr);
  args.clear();
  Call(g, "Close");
}

TEST_F(Outputs, CreateEmptyMovieNeedsNoGrabberAndReplacesNothing) {
  Load();
  Object never = rt->make("CapvoxKTZ");
  const std::string path = dir / "empty.mov";
  Call(never, "CreateEmptyMovie", {File(path)});
  EXPECT_EQ(LastError(never), 0);
  EXPECT_EQ(FileSize(path), 0);
  EXPECT_EQ(Arg("CreateMovieFile", 1), 0x54564F44);
  EXPECT_EQ(Arg("CreateMovieFile", 2), -1);
  EXPECT_EQ(Arg("CreateMovieFile", 3), 0x70000000);

  { FILE* f = fopen(path.c_str(), "w"); fputs("kept", f); fclose(f); }
  Call(never, "CreateEmptyMovie", {File(path)});
  EXPECT_EQ(LastError(never), dupFNErr);
  // The four bytes of "kept" are still there, so the existing file was neither emptied nor
  // replaced.
  EXPECT_EQ(FileSize(path), 4);
  Call(never, "CreateEmptyMovie", {Value()});
  EXPECT_EQ(LastError(never), -1);
  Call(never, "CreateEmptyMovie", {File(dir / "missing/x.mov")});
  EXPECT_EQ(LastError(never), -1);
}

TEST_F(Outputs, GetMovieIsNilUntilARecordingMadeOne) {
  Load();
  Object never = rt->make("CapvoxKTZ");
  EXPECT_FALSE(std::holds_alternative<Object>(Call(never, "GetMovie")));
  EXPECT_EQ(LastError(never), -1);
  Object g = Grabber();
  EXPECT_FALSE(std::holds_alternative<Object>(Call(g, "GetMovie")));
  EXPECT_EQ(LastError(g), -1);

  Record(g, dir / "m.mov", 1s);
  Value v = Call(g, "GetMovie");
  EXPECT_EQ(LastError(g), 0);
  ASSERT_TRUE(std::holds_alternative<Object>(v));
  auto movie = static_cast<Movie>(rt->movie(std::get<Object>(v)));
  EXPECT_EQ(GetMovieTimeScale(movie), 600);
  EXPECT_NEAR(GetMovieDuration(movie), 600, 10);  // 15 frames from time 0, a fifteenth each
  // One track for video and one for sound.
  EXPECT_EQ(GetMovieTrackCount(movie), 2);
  Call(g, "Close");
  EXPECT_EQ(GetMovieDuration(movie), 0) << "the movie went with its grabber";
}

TEST_F(Outputs, StartRecordAfterARecordingReplacesNoFile) {
  Load();
  Object g = Grabber();
  const std::string movie = dir / "once.mov";
  Record(g, movie, 1s);
  const int64_t size = FileSize(movie);
  // Larger than 36 bytes, the size of a movie file with empty media, so there is recorded data for
  // the later starts to damage.
  ASSERT_GT(size, 36);
  // Stop re-armed the grabber without a movie: recording again writes nothing, and
  // neither does a restart straight from the platform (as the timer does after an
  // idle error).
  Call(g, "StartRecord");
  rt->run_for(500ms);
  Call(g, "Stop");
  // Starts the platform's grabber directly through its handle, past whatever the host's
  // StartRecord does first, so the file has to be protected by the state Stop left behind.
  SGStartRecord(SeqGrabComponent(Int(g, "SequenceGrabberHandle")));
  rt->run_for(500ms);
  Call(g, "Stop");
  // Neither restart added to the file or cut it short, and the probe below confirms that it can
  // still be opened.
  EXPECT_EQ(FileSize(movie), size);
  EXPECT_EQ(Probe(movie)["status"], "0");
  Call(g, "Close");
}

}  // namespace
}  // namespace movie_test
