// Host-level recording: a grabber with the synthetic camera and microphone records
// into files of a temporary folder, on the virtual clock.
#pragma once

#include "grabber/host_fixture.h"
#include "movie/probe.h"

#include <platform/movies.h>

#include <sys/stat.h>

namespace movie_test {

using namespace grabber_test;

class RecordingTest : public HostTest {
 protected:
  void TearDown() override {
    HostTest::TearDown();
    for (const char* kind : {"output", "file", "movie"}) EXPECT_EQ(pt::live(kind), 0) << kind;
  }

  // Video and, when asked, sound; not started.
  Object Grabber(bool sound = true) {
    Object g = rt->make("CapvoxKTZ");
    Call(g, "InitGrabber");
    Call(g, "InitVideo");
    EXPECT_EQ(LastError(g), 0);
    if (sound) {
      Call(g, "InitSound");
      EXPECT_EQ(LastError(g), 0);
    }
    return g;
  }

  Object File(const std::string& path) { return rt->folder_item(path); }

  Object NewOutput(const Object& g, const std::string& path, int32_t flags = 0) {
    Value v = Call(g, "NewOutput", {File(path), flags});
    return std::holds_alternative<Object>(v) ? std::get<Object>(v) : Object();
  }

  // `count` outputs at dir/STEM1.mov, dir/STEM2.mov ..., each at most `segment` bytes,
  // each followed by the next; the grabber's video and sound go to the first.
  std::vector<Object> Chain(const Object& g, const std::string& stem, int count, double segment) {
    std::vector<Object> outs;
    for (int i = 0; i < count; ++i) {
      outs.push_back(NewOutput(g, dir / (stem + std::to_string(i + 1) + ".mov")));
      rt->set(outs.back(), "MaximumSegmentSize", segment);
      if (i) rt->set(outs[size_t(i - 1)], "NextOutput", outs.back());
    }
    rt->set(g, "VideoOutput", outs[0]);
    rt->set(g, "AudioOutput", outs[0]);
    return outs;
  }

  // Records for `seconds` of virtual time into `movie` and stops.
  void Record(const Object& g, const std::string& movie, std::chrono::microseconds length) {
    Call(g, "SetDataOutput", {File(movie), 0});
    ASSERT_EQ(LastError(g), 0);
    Call(g, "StartRecord");
    ASSERT_EQ(LastError(g), 0);
    rt->run_for(length);
    Call(g, "Stop");
  }

  // Records into `movie` in 50 ms steps of virtual time until the grabber refuses
  // (out of room), at most 5 s; the grabber's last error.
  int32_t RecordUntilError(const Object& g, const std::string& movie) {
    Call(g, "SetDataOutput", {File(movie), 0});
    Call(g, "StartRecord");
    int32_t err = 0;
    for (int i = 0; i < 100 && !err; ++i) {
      pt::advance_clock(std::chrono::milliseconds(50));
      Call(g, "Idle");
      err = LastError(g);
    }
    return err;
  }

  static int64_t FileSize(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
  }

  TempDir dir;
};

}  // namespace movie_test
