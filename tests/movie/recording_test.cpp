// Movies recorded from the synthetic camera and microphone, as ffprobe and ffmpeg
// read them: single files, chains of outputs, and recordings that run out of room.
#include "movie/recording_fixture.h"

#include <functional>

namespace movie_test {
namespace {

using Recording = RecordingTest;

TEST_F(Recording, FiveSecondsOfCameraAndMicrophone) {
  Load();
  Object g = Grabber();
  const std::string movie = dir / "five.mov";
  Record(g, movie, 5s);
  EXPECT_EQ(LastError(g), 0);
  Call(g, "Close");
  EXPECT_FALSE(std::filesystem::exists(movie + ".journal"));

  auto p = Probe(movie);
  ASSERT_EQ(p["status"], "0");
  int video = p["streams.stream.0.codec_type"] == "video" ? 0 : 1;
  std::string v = "streams.stream." + std::to_string(video) + ".";
  std::string a = "streams.stream." + std::to_string(1 - video) + ".";
  EXPECT_EQ(p[v + "codec_name"], "mjpeg");
  EXPECT_EQ(p[v + "width"], "320");
  EXPECT_EQ(p[v + "height"], "240");
  EXPECT_EQ(p[v + "nb_read_frames"], "150");  // the camera's 30 a second
  EXPECT_EQ(p[a + "codec_name"], "pcm_s16le");
  EXPECT_EQ(p[a + "sample_rate"], "44100");
  EXPECT_EQ(p[a + "channels"], "1");
  EXPECT_NEAR(std::stod(p["format.duration"]), 5.0, 0.1);
  EXPECT_EQ(DecodeErrors(movie), "");
}

// Media bytes of one file: its "mdat" atom, as the flat probe cannot say.
int64_t MdatEnd(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return -1;
  uint8_t h[36];
  size_t n = fread(h, 1, sizeof h, f);
  fclose(f);
  if (n != sizeof h) return -1;
  uint64_t size = 0;
  for (int i = 28; i < 36; ++i) size = size << 8 | h[i];
  return 20 + int64_t(size);
}

// The type of the one atom after a file's media, when it ends the file ("" if none).
std::string AfterMedia(const std::string& path) {
  const int64_t at = MdatEnd(path);
  FILE* f = fopen(path.c_str(), "rb");
  if (!f || at < 0) return f ? fclose(f), "?" : "?";
  uint8_t h[8] = {};
  const bool read = fseek(f, long(at), SEEK_SET) == 0 && fread(h, 1, 8, f) == 8;
  fclose(f);
  if (!read) return "";
  const int64_t size = int64_t(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
  return at + size == int64_t(std::filesystem::file_size(path)) ? std::string(reinterpret_cast<char*>(h + 4), 4) : "?";
}

// A recording whose idles come late (a loaded machine) lets frames go: each segment's
// last frame then lasts until the first of the next, so the parts still cover it all.
TEST_F(Recording, ALateChainStillPlaysAcrossItsSegments) {
  Load();
  Object g = Grabber();
  std::vector<Object> outs = Chain(g, "late", 8, 100000.0);
  Call(g, "SetDataOutput", {File(dir / "late.mov"), 0});
  Call(g, "StartRecord");
  ASSERT_EQ(LastError(g), 0);
  // Half a second between idles: more frames than the camera keeps.
  for (int i = 0; i < 10; ++i) {
    pt::advance_clock(500ms);
    Call(g, "Idle");
    ASSERT_EQ(LastError(g), 0);
  }
  Call(g, "Stop");
  int used = 0;
  int64_t frames = 0;
  double seconds = 0;
  for (int i = 0; i < 8; ++i) {
    std::string seg = dir / ("late" + std::to_string(i + 1) + ".mov");
    if (!std::filesystem::exists(seg)) continue;
    ++used;
    auto p = Probe(seg);
    ASSERT_EQ(p["status"], "0") << seg;
    for (int k = 0; k < 2; ++k) {
      std::string s = "streams.stream." + std::to_string(k) + ".";
      if (p[s + "codec_type"] != "video") continue;
      frames += std::stoll(p[s + "nb_read_frames"]);
      // The first frames kept come after the first idle, later than the sound.
      seconds += std::stod(p[s + "duration"]) + (used == 1 ? std::stod(p[s + "start_time"]) : 0);
    }
  }
  EXPECT_GE(used, 2);
  EXPECT_LT(frames, 75);  // frames were let go
  EXPECT_NEAR(seconds, 5.0, 0.02 * used);
  Call(g, "Close");
}

TEST_F(Recording, AChainOfOutputsKeepsEverySegmentUnderItsMaximumAndPlaysAcrossThem) {
  Load();
  Object g = Grabber();
  constexpr int64_t kSegment = 200000;
  std::vector<Object> outs;
  for (int i = 0; i < 6; ++i) {
    outs.push_back(NewOutput(g, dir / ("seg" + std::to_string(i + 1) + ".mov")));
    ASSERT_TRUE(outs.back());
    rt->set(outs.back(), "MaximumSegmentSize", double(kSegment));
    ASSERT_EQ(LastError(outs.back()), 0);
    if (i) {
      rt->set(outs[size_t(i - 1)], "NextOutput", outs.back());
      ASSERT_EQ(LastError(outs[size_t(i - 1)]), 0);
    }
  }
  rt->set(g, "VideoOutput", outs[0]);
  rt->set(g, "AudioOutput", outs[0]);
  ASSERT_EQ(LastError(g), 0);
  const std::string movie = dir / "chain.mov";
  Record(g, movie, 5s);
  EXPECT_EQ(LastError(g), 0);

  // Each segment is a movie of its own part, that part's movie resource after its
  // media and within its maximum; the parts add up to the whole.
  int used = 0;
  int64_t segmentFrames = 0, segmentSound = 0;
  double segmentSeconds = 0;
  for (int i = 0; i < 6; ++i) {
    std::string seg = dir / ("seg" + std::to_string(i + 1) + ".mov");
    if (!std::filesystem::exists(seg)) continue;
    ++used;
    EXPECT_LE(FileSize(seg), kSegment) << seg;
    EXPECT_EQ(AfterMedia(seg), "moov") << seg;
    auto p = Probe(seg);
    ASSERT_EQ(p["status"], "0") << seg;
    ASSERT_EQ(p["format.nb_streams"], "2") << seg;
    for (int k = 0; k < 2; ++k) {
      std::string s = "streams.stream." + std::to_string(k) + ".";
      const bool video = p[s + "codec_type"] == "video";
      (video ? segmentFrames : segmentSound) += std::stoll(p[s + "nb_read_frames"]);
      if (video) segmentSeconds += std::stod(p[s + "duration"]);
    }
    EXPECT_EQ(DecodeErrors(seg), "") << seg;
  }
  EXPECT_GE(used, 3);
  EXPECT_EQ(segmentFrames, 150);  // 5 s at the camera's 30 a second
  EXPECT_NEAR(segmentSeconds, 5.0, 0.02 * used);
  EXPECT_EQ(MdatEnd(movie), 36);  // the movie file holds the movie resource only

  Value m = Call(g, "GetMovie");
  ASSERT_TRUE(std::holds_alternative<Object>(m));
  const int tracks = GetMovieTrackCount(static_cast<Movie>(rt->movie(std::get<Object>(m))));
  auto p = Probe(movie, true);
  ASSERT_EQ(p["status"], "0");
  EXPECT_EQ(p["format.nb_streams"], std::to_string(tracks));
  int64_t frames = 0, sound = 0;
  double end = 0;
  for (int i = 0; i < tracks; ++i) {
    std::string s = "streams.stream." + std::to_string(i) + ".";
    (p[s + "codec_type"] == "video" ? frames : sound) += std::stoll(p[s + "nb_read_frames"]);
    end = std::max(end, std::stod(p[s + "start_time"]) + std::stod(p[s + "duration"]));
  }
  EXPECT_EQ(frames, 150);
  EXPECT_GT(sound, 0);
  EXPECT_EQ(segmentSound, sound);
  EXPECT_NEAR(end, 5.0, 0.05);  // frames from 0, a thirtieth of a second each
  EXPECT_EQ(DecodeErrors(movie, true), "");
  Call(g, "Close");
}

TEST_F(Recording, ASegmentNoChannelCanReachIsClosedOnceLeft) {
  Load();
  Object g = Grabber(false);
  std::vector<Object> outs = Chain(g, "seg", 4, 100000.0);
  Call(g, "SetDataOutput", {File(dir / "movie.mov"), 0});
  Call(g, "StartRecord");
  ASSERT_EQ(LastError(g), 0);
  // The movie file, its journal and the segment being written; never one per segment.
  int64_t most = 0;
  for (int i = 0; i < 40; ++i) {
    rt->run_for(100ms);
    most = std::max(most, pt::live("file"));
  }
  EXPECT_EQ(most, 3);
  Call(g, "Stop");
  EXPECT_EQ(LastError(g), 0);
  int left = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string seg = dir / ("seg" + std::to_string(i + 1) + ".mov");
    if (!std::filesystem::exists(seg)) continue;
    ++left;
    EXPECT_EQ(AfterMedia(seg), "moov") << seg;  // finished before it was closed
  }
  EXPECT_GE(left, 2);
  auto p = Probe(dir / "movie.mov", true);
  ASSERT_EQ(p["status"], "0");
  EXPECT_NEAR(std::stod(p["format.duration"]), 4.0, 0.1);
  EXPECT_EQ(DecodeErrors(dir / "movie.mov", true), "");
  outs.clear();
  Call(g, "Close");
}

// Recordings that run out of room stop with the reason and leave a playable movie:
// the end of a chain, scripted free space, and a write the file system refuses.
TEST_F(Recording, RunningOutOfRoomEndsWithAPlayableMovie) {
  Load();
  struct Case {
    const char* name;
    std::function<void(const Object&)> arrange;
  } cases[] = {
      {"end of the chain",
       [this](const Object& g) {
         Object a = NewOutput(g, dir / "a.mov"), b = NewOutput(g, dir / "b.mov");
         rt->set(a, "MaximumSegmentSize", 100000.0);
         rt->set(b, "MaximumSegmentSize", 100000.0);
         rt->set(a, "NextOutput", b);
         rt->set(g, "VideoOutput", a);
       }},
      {"free space", [](const Object&) { pt::set_storage_space(600000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object g = Grabber();
    c.arrange(g);
    const std::string movie = dir / (std::string(c.name) + ".mov");
    EXPECT_EQ(RecordUntilError(g, movie), dskFulErr);
    EXPECT_FALSE(std::filesystem::exists(movie + ".journal"));
    auto p = Probe(movie, true);
    EXPECT_EQ(p["status"], "0");
    EXPECT_GT(std::stoll(p["streams.stream.0.nb_read_frames"]), 0);
    EXPECT_EQ(DecodeErrors(movie, true), "");
    Call(g, "Close");
    pt::set_storage_space(-1);
  }
}

// A disk that fills as a chain moves on leaves no segment of a header alone, whatever
// sample it fills at: the free space is stepped across the end of the first segment.
TEST_F(Recording, ADiskFullAtASegmentsStartLeavesNoEmptySegment) {
  Load();
  // 256 KB are held back for the movie resource; the first segment ends near 100 KB.
  for (int64_t space = 262144 + 90000; space <= 262144 + 120000; space += 3000) {
    SCOPED_TRACE("free space " + std::to_string(space));
    // Names of their own at each step, so that no segment of a step before is seen.
    const std::string stem = "s" + std::to_string(space) + "-";
    Object g = Grabber();
    std::vector<Object> outs = Chain(g, stem, 3, 100000.0);
    pt::set_storage_space(space);
    const std::string movie = dir / (stem + "movie.mov");
    EXPECT_EQ(RecordUntilError(g, movie), dskFulErr);
    for (int i = 0; i < 3; ++i) {
      const std::string seg = dir / (stem + std::to_string(i + 1) + ".mov");
      if (std::filesystem::exists(seg)) {
        EXPECT_EQ(AfterMedia(seg), "moov") << seg;
      }
    }
    auto p = Probe(movie, true);
    EXPECT_EQ(p["status"], "0");
    EXPECT_EQ(DecodeErrors(movie, true), "");
    outs.clear();
    Call(g, "Close");
    pt::set_storage_space(-1);
  }
}

// A track shorter than a tick of the movie's time scale (1 ms of sound, stopped just
// after the start, or the last block of a chain alone in its segment) still has an
// edit that holds it; cut to 0, players drop the track and all its samples.
TEST_F(Recording, SoundShorterThanAMovieTickIsKept) {
  Load();
  Object g = Grabber();
  const std::string movie = dir / "short.mov";
  Record(g, movie, 1ms);
  EXPECT_EQ(LastError(g), 0);
  Call(g, "Close");
  auto p = Probe(movie);
  ASSERT_EQ(p["status"], "0");
  ASSERT_EQ(p["streams.stream.0.codec_type"], "audio");
  EXPECT_EQ(p["streams.stream.0.nb_read_frames"], "1");
  EXPECT_GT(std::stod(p["streams.stream.0.duration"]), 0.0);
  EXPECT_EQ(DecodeErrors(movie), "");
}

TEST_F(Recording, AMovieFileThatCannotBeMadeStopsTheStart) {
  Load();
  Object g = Grabber();
  std::filesystem::create_directory(dir / "taken.mov");
  Call(g, "SetDataOutput", {File(dir / "taken.mov"), 0});
  ASSERT_EQ(LastError(g), 0);
  Call(g, "StartRecord");
  EXPECT_EQ(LastError(g), ioErr);
  EXPECT_FALSE(Bool(g, "Recording"));
  EXPECT_FALSE(std::filesystem::exists(dir / "taken.mov.journal"));
  Call(g, "Close");
}

TEST_F(Recording, AnUnrepairedRecordingIsNotReplaced) {
  Load();
  Object g = Grabber();
  const std::string movie = dir / "cut.mov";
  { FILE* f = fopen(movie.c_str(), "w"); fputs("media", f); fclose(f); }
  { FILE* f = fopen((movie + ".journal").c_str(), "w"); fputs("journal", f); fclose(f); }
  Call(g, "SetDataOutput", {File(movie), 0});
  Call(g, "StartRecord");
  EXPECT_EQ(LastError(g), dupFNErr);
  EXPECT_FALSE(Bool(g, "Recording"));
  EXPECT_EQ(FileSize(movie), 5);
  EXPECT_EQ(FileSize(movie + ".journal"), 7);
  Call(g, "Close");
}

TEST_F(Recording, ClosingWhileRecordingFinishesTheMovie) {
  Load();
  Object g = Grabber();
  const std::string movie = dir / "closed.mov";
  Call(g, "SetDataOutput", {File(movie), 0});
  Call(g, "StartRecord");
  rt->run_for(2s);
  Call(g, "Close");
  auto p = Probe(movie);
  EXPECT_EQ(p["status"], "0");
  EXPECT_EQ(p["format.nb_streams"], "2");
  EXPECT_FALSE(std::filesystem::exists(movie + ".journal"));
}

// The camera pulled out two seconds in: the run ends there, the movie is finished with
// what came before and plays, and the device is named as lost. The plug-in's restart
// after the idle error starts nothing and makes no new movie over it.
TEST_F(Recording, ACameraUnpluggedMidwayEndsTheRunWithAMovieUpToTheLoss) {
  Load();
  Object g = Grabber();
  const std::string movie = dir / "unplugged.mov";
  Call(g, "SetDataOutput", {File(movie), 0});
  Call(g, "StartRecord");
  ASSERT_EQ(LastError(g), 0);
  rt->run_for(2s);
  pt::DeviceTraits pulled;
  pulled.unplugged = true;
  pt::set_video_device_traits(0, pulled);
  rt->run_for(1s);
  EXPECT_EQ(pt::lost_devices(), std::vector<std::string>{"Capvox Test Camera"});
  Call(g, "Idle");
  EXPECT_EQ(LastError(g), 0);  // nothing runs any more
  Call(g, "StartRecord");
  EXPECT_EQ(LastError(g), noDeviceForChannel);
  Call(g, "Close");
  EXPECT_FALSE(std::filesystem::exists(movie + ".journal"));
  auto p = Probe(movie);
  ASSERT_EQ(p["status"], "0");
  EXPECT_EQ(p["format.nb_streams"], "2");
  EXPECT_NEAR(std::stod(p["format.duration"]), 2.0, 0.15);
  int video = p["streams.stream.0.codec_type"] == "video" ? 0 : 1;
  EXPECT_NEAR(std::stoll(p["streams.stream." + std::to_string(video) + ".nb_read_frames"]), 60, 2);  // 2 s at 30
  EXPECT_EQ(DecodeErrors(movie), "");
}

}  // namespace
}  // namespace movie_test
