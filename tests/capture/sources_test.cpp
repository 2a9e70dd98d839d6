// Frames from the movie camera through the grabber: MJPEG as the file holds it, frames
// converted once where the channel asks for something else, and files that are cut
// short, corrupt or not clips at all.
#include "fixture.h"
#include "clips.h"
#include "jpeg.h"
#include "movie/atoms.h"
#include "movie/builder.h"

#include <libyuv.h>
#include <platform/movies.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace {

using clips::ClipDir;

class Sources : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    if (!clips::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(clip.ok());
  }
  // Puts the clip's camera first, so that a new channel takes it.
  void UseClip(const std::string& file, pt::MovieCamera how = {}) {
    how.first = true;
    std::string error;
    ASSERT_EQ(pt::add_movie_camera(clip.path(file), how, &error), 0) << error;
  }
  // Records from the default camera until `frames` have come or `limit` passed.
  std::vector<Delivery> Record(size_t frames, OSType compressor = FourCC("jpeg"), Rect bounds = {0, 0, 240, 320},
                               std::vector<OSErr>* idles = nullptr) {
    SeqGrabComponent s = OpenGrabber();
    SGChannel v = NewChannel(s, VideoMediaType);
    EXPECT_EQ(SGSetVideoCompressorType(v, compressor), noErr);
    EXPECT_EQ(SGSetChannelBounds(v, &bounds), noErr);
    EXPECT_EQ(SGSetFrameRate(v, 0), noErr);  // the file's own rate
    desc = Description(v);
    Collector col;
    Arm(s, col);
    EXPECT_EQ(SGStartRecord(s), noErr);
    for (int i = 0; i < 100 && col.got.size() < frames; ++i) {
      pt::advance_clock(50ms);
      OSErr e = OSErr(SGIdle(s));
      if (idles) idles->push_back(e);
      else EXPECT_EQ(e, noErr);
    }
    EXPECT_EQ(CapvoxGetChannelDamagedFrames(v, &damaged), noErr);
    EXPECT_EQ(CloseComponent(s), noErr);
    return col.got;
  }
  ClipDir clip;
  ImageDescription desc{};
  int64_t damaged = -1;  // of the latest Record
};

TEST_F(Sources, MjpegFramesReachTheDataProcedureByteForByteFromEveryContainer) {
  const auto jpegs = clip.Jpegs();
  ASSERT_EQ(int(jpegs.size()), clip.frames());
  for (const char* file : {"clip.mjpeg", "clip.avi", "clip.mov"}) {
    SCOPED_TRACE(file);
    pt::reset();
    pt::use_virtual_clock(true);
    UseClip(file);
    auto got = Record(jpegs.size());
    ASSERT_EQ(got.size(), jpegs.size());
    EXPECT_EQ(desc.cType, FourCC("jpeg"));
    EXPECT_EQ(desc.width, 320);
    EXPECT_EQ(desc.height, 240);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].data, jpegs[i]) << "frame " << i;
      // 10 frames a second in a time scale of 600 (the raw stream is played at 30).
      EXPECT_EQ(got[i].time, TimeValue((i + 1) * (std::string(file) == "clip.mjpeg" ? 20 : 60)));
    }
    EXPECT_EQ(pt::capture_counters().frames_passed_through, int64_t(jpegs.size()));
    EXPECT_EQ(pt::live("file"), 0);  // the file is open only while the camera streams
  }
}

// A clip whose frames lie past 4 GiB, in a sparse file: its chunk offsets are 64-bit
// ("co64"), and it plays its frames as stored, at its own rate.
TEST_F(Sources, AMovieClipsFramesPastFourGigabytesPlayAsStored) {
  namespace movie = capvox::platform::movie;
  const auto jpegs = clip.Jpegs();
  const std::string path = clip.path("far.mov");
  const int64_t far = int64_t(5) << 30;
  movie::Model m;
  m.movie_path = path;
  m.files = {path};
  movie::Track& t = m.tracks.emplace_back();
  t.info.media = VideoMediaType;
  t.info.time_scale = 600;
  t.info.width = 320, t.info.height = 240;
  t.info.frame_duration = 60;
  t.info.description = movie::video_description(FourCC("jpeg"), 320, 240);
  int64_t at = far;
  for (size_t i = 0; i < jpegs.size(); ++i) {
    t.samples.push_back({at, int64_t(i) * 60, uint32_t(jpegs[i].size()), 1});
    at += int64_t(jpegs[i].size());
  }
  const std::vector<uint8_t> moov = movie::build_movie_resource(m);
  ASSERT_NE(std::search(moov.begin(), moov.end(), std::begin("co64"), std::end("co64") - 1), moov.end());
  {
    uint8_t head[movie::kMediaStart];
    movie::file_header(head, uint64_t(at - movie::kMdatAt));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head, sizeof head, 0), ssize_t(sizeof head));
    for (size_t i = 0; i < jpegs.size(); ++i)
      ASSERT_EQ(pwrite(fd, jpegs[i].data(), jpegs[i].size(), off_t(t.samples[i].offset)), ssize_t(jpegs[i].size()));
    ASSERT_EQ(pwrite(fd, moov.data(), moov.size(), off_t(at)), ssize_t(moov.size()));
    close(fd);
  }
  UseClip("far.mov");
  auto got = Record(jpegs.size());
  ASSERT_EQ(got.size(), jpegs.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data, jpegs[i]) << "frame " << i;
    EXPECT_EQ(got[i].time, TimeValue((i + 1) * 60)) << "frame " << i;  // 10 a second
  }
}

// A camera that leaves the Huffman tables out of its frames: what the data procedure
// gets has the standard ones written in before the scan, and is otherwise the frame;
// where frames are converted, they decode as though they had them.
TEST_F(Sources, MjpegWithoutHuffmanTablesIsHandedOnWithTheStandardOnes) {
  std::vector<std::vector<uint8_t>> full, bare;
  std::vector<uint8_t> stream;
  for (int k = 1; k <= 4; ++k) {
    full.push_back(capture_test::Jpeg(320, 240, TJSAMP_422, pt::kGradient, 85, k));
    bare.push_back(capture_test::WithoutHuffman(full.back()));
    stream.insert(stream.end(), bare.back().begin(), bare.back().end());
  }
  clips::Spit(clip.path("bare.mjpeg"), stream);
  UseClip("bare.mjpeg");
  auto got = Record(bare.size());
  ASSERT_EQ(got.size(), bare.size());
  tjhandle tj = tjInitDecompress();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> tables;
    EXPECT_EQ(capture_test::WithoutHuffman(got[i].data, &tables), bare[i]);
    EXPECT_EQ(tables.size(), 420u);  // one segment: two DC and two AC tables
    std::vector<uint8_t> a(320 * 240 * 4), b(320 * 240 * 4);
    ASSERT_EQ(tjDecompress2(tj, full[i].data(), full[i].size(), a.data(), 320, 0, 240, TJPF_ARGB, 0), 0);
    ASSERT_EQ(tjDecompress2(tj, got[i].data.data(), got[i].data.size(), b.data(), 320, 0, 240, TJPF_ARGB, 0), 0);
    EXPECT_EQ(a, b);
  }
  EXPECT_EQ(pt::capture_counters().frames_passed_through, int64_t(bare.size()));
  // Converted, they decode as the frames with their tables do.
  pt::reset();
  pt::use_virtual_clock(true);
  UseClip("bare.mjpeg");
  got = Record(bare.size(), FourCC("raw "));
  ASSERT_EQ(got.size(), bare.size());
  EXPECT_EQ(damaged, 0);
  for (size_t i = 0; i < got.size(); ++i) {
    std::vector<uint8_t> want(320 * 240 * 4);
    ASSERT_EQ(tjDecompress2(tj, full[i].data(), full[i].size(), want.data(), 320, 0, 240, TJPF_ARGB, TJFLAG_FASTDCT), 0);
    EXPECT_EQ(got[i].data, want) << "frame " << i;
  }
  tjDestroy(tj);
}

TEST_F(Sources, OtherCompressorsAndSizesConvertEachFrameOnce) {
  struct Case {
    OSType compressor;
    Rect bounds;
    double min_psnr;
  } cases[] = {{FourCC("jpeg"), {0, 0, 120, 160}, 22},  // re-encoded at quality 75, 4:2:0
               {FourCC("raw "), {0, 0, 240, 320}, 40},
               {FourCC("2vuy"), {0, 0, 240, 320}, 30},
               {FourCC("yuvs"), {0, 0, 240, 320}, 30}};
  const auto expect = clip.Decoded(2);
  ASSERT_EQ(expect.size(), 320u * 240 * 4);
  for (auto& c : cases) {
    SCOPED_TRACE(c.compressor);
    pt::reset();
    pt::use_virtual_clock(true);
    UseClip("clip.avi");
    auto got = Record(3, c.compressor, c.bounds);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(pt::capture_counters().frames_passed_through, 0);
    EXPECT_EQ(desc.cType, c.compressor);
    // Decoded, the third frame looks like ffmpeg's decode of it at the channel's size.
    int w = c.bounds.right, h = c.bounds.bottom;
    std::vector<uint8_t> want(size_t(w) * h * 4);
    libyuv::ARGBScale(expect.data(), 320 * 4, 320, 240, want.data(), w * 4, w, h, libyuv::kFilterBilinear);
    GWorldPtr g = NewGWorld(w, h);
    ASSERT_EQ(Decode(desc, got[2].data, g), noErr);
    auto info = Info(g);
    EXPECT_GE(clips::Psnr(info.base, info.rowBytes, want.data(), w * 4, w, h), c.min_psnr);
  }
}

TEST_F(Sources, UnpacedCameraGivesOneFrameEachIdleWithIncreasingTimes) {
  UseClip("clip.avi", {.paced = false});
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  ASSERT_EQ(SGSetFrameRate(v, 0), noErr);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(SGIdle(s), noErr);  // the clock stands still
  ASSERT_EQ(col.got.size(), 8u);  // looping past the sixth frame
  for (size_t i = 1; i < col.got.size(); ++i) EXPECT_GT(col.got[i].time, col.got[i - 1].time);
  EXPECT_EQ(col.got[6].data, col.got[0].data);
  EXPECT_EQ(pt::live("file"), 1);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// A live camera's frames thinned to the channel's rate: evenly below the camera's, not
// at all at or above it, every frame left out counted; a camera that gives nothing for
// a second or more leaves a hole that is counted, and is said to wait meanwhile.
TEST_F(Sources, ALiveCameraIsThinnedEvenlyOnlyBelowItsRateAndItsHolesCounted) {
  const struct {
    double rate;  // the channel's; the clip's own is 10
    size_t kept;  // of 20 frames, one each 100 ms
  } cases[] = {{0, 20}, {10, 20}, {30, 20}, {5, 10}, {2.5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    pt::reset();
    pt::use_virtual_clock(true);
    UseClip("clip.avi", {.paced = false});
    SeqGrabComponent s = OpenGrabber();
    SGChannel v = NewChannel(s, VideoMediaType);
    ASSERT_EQ(SGSetFrameRate(v, Fixed(c.rate * 65536)), noErr);
    Collector col;
    Arm(s, col);
    ASSERT_EQ(SGStartRecord(s), noErr);
    for (int i = 0; i < 20; ++i) {
      pt::advance_clock(100ms);
      ASSERT_EQ(SGIdle(s), noErr);
    }
    ASSERT_EQ(col.got.size(), c.kept);
    const int64_t step = col.got[1].time - col.got[0].time;
    for (size_t i = 1; i < col.got.size(); ++i) EXPECT_EQ(col.got[i].time - col.got[i - 1].time, step) << i;
    CapvoxFrameCounts n{};
    ASSERT_EQ(CapvoxGetChannelFrameCounts(v, &n), noErr);
    EXPECT_EQ(n.thinned, int64_t(20 - c.kept));
    EXPECT_EQ(n.lost, 0);
    EXPECT_EQ(n.holes_us, 0);
    EXPECT_EQ(CloseComponent(s), noErr);
  }

  pt::reset();
  pt::use_virtual_clock(true);
  UseClip("clip.avi", {.paced = false});
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  ASSERT_EQ(SGIdle(s), noErr);
  pt::advance_clock(2500ms);  // nobody idles: no frame is taken
  CapvoxFrameCounts n{};
  ASSERT_EQ(CapvoxGetChannelFrameCounts(v, &n), noErr);
  EXPECT_EQ(n.waiting_us, 2500000);
  ASSERT_EQ(SGIdle(s), noErr);
  pt::advance_clock(1500ms);
  ASSERT_EQ(SGStop(s), noErr);
  ASSERT_EQ(CapvoxGetChannelFrameCounts(v, &n), noErr);
  EXPECT_EQ(n.holes_us, 4000000);  // 2.5 s between frames, 1.5 s before the end
  EXPECT_EQ(n.longest_hole_us, 2500000);
  EXPECT_EQ(n.waiting_us, 0);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// A recording with a time limit ends there: a live camera's last frame lasts until
// the run ended, not a whole frame past it.
TEST_F(Sources, ALiveCamerasLastFrameEndsWithTheRecordTimeLimit) {
  UseClip("clip.avi", {.paced = false});
  SeqGrabComponent s = OpenGrabber();
  NewChannel(s, VideoMediaType);
  const std::string dir = ::testing::TempDir() + "limit-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  FSSpec spec;
  ASSERT_EQ(CapvoxFSSpecFromPath((dir + "/limit.mov").c_str(), &spec), noErr);
  ASSERT_EQ(SGSetDataOutput(s, &spec, seqGrabToDisk), noErr);
  ASSERT_EQ(SGSetMaximumRecordTime(s, 60), noErr);  // a second
  ASSERT_EQ(SGStartRecord(s), noErr);
  for (int i = 0; i < 15; ++i) {  // a frame at 0.07, 0.14, ... 0.98 s; then the limit
    pt::advance_clock(70ms);
    ASSERT_EQ(SGIdle(s), noErr);
  }
  Movie m = SGGetMovie(s);
  ASSERT_NE(m, nullptr);
  EXPECT_GE(CapvoxGetMovieSampleCount(m, VideoMediaType), 5);
  EXPECT_EQ(GetMovieDuration(m), 600);  // a frame at 15 fps would have ended at 1.047 s
  EXPECT_EQ(CloseComponent(s), noErr);
  std::filesystem::remove_all(dir);
}

// Damaged copies of the clip: what indexing says, and what delivery gives.
TEST_F(Sources, DamagedFilesEndWithAnErrorOrSkipTheBadFrame) {
  const auto jpegs = clip.Jpegs();
  const auto stream = clips::Slurp(clip.path("clip.mjpeg"));
  const auto avi = clips::Slurp(clip.path("clip.avi"));
  const auto mov = clips::Slurp(clip.path("clip.mov"));
  size_t third = jpegs[0].size() + jpegs[1].size();  // offset of frame 3 in the stream

  // An AVI whose lists nest a hundred thousand deep.
  std::vector<uint8_t> nested = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0x7F, 'A', 'V', 'I', ' '};
  const uint8_t list[] = {'L', 'I', 'S', 'T', 0xF0, 0xFF, 0xFF, 0x7F, 'r', 'e', 'c', ' '};
  for (int i = 0; i < 100000; ++i) nested.insert(nested.end(), std::begin(list), std::end(list));

  // Not clips at all: refused with a reason.
  struct Refused {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  } refused[] = {
      {"text.mjpeg", std::vector<uint8_t>(100, 'x'), "neither a movie"},
      {"empty.avi", {}, "too short"},
      {"cut.mov", std::vector<uint8_t>(mov.begin(), mov.begin() + long(mov.size() / 2)), "no movie resource"},
      {"head.mjpeg", std::vector<uint8_t>(stream.begin(), stream.begin() + 600), "cut short"},
      {"nested.avi", nested, "no MJPEG video stream"},
  };
  for (auto& r : refused) {
    SCOPED_TRACE(r.name);
    clips::Spit(clip.path(r.name), r.bytes);
    std::string error;
    EXPECT_EQ(pt::add_movie_camera(clip.path(r.name), {}, &error), -1);
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
  }
  // A movie whose samples are all one byte, four billion of them (found by fuzzing):
  // indexed within what the file holds, and every frame a bad one, skipped.
  auto huge = mov;
  auto stsz = std::search(huge.begin(), huge.end(), std::begin("stsz"), std::end("stsz") - 1);
  ASSERT_NE(stsz, huge.end());
  const uint8_t one[] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
  std::copy(std::begin(one), std::end(one), stsz + 8);
  clips::Spit(clip.path("huge.mov"), huge);
  std::string error;
  ASSERT_EQ(pt::add_movie_camera(clip.path("huge.mov"), {.first = true}, &error), 0) << error;
  {
    std::vector<OSErr> idles;
    EXPECT_TRUE(Record(1, FourCC("jpeg"), {0, 0, 240, 320}, &idles).empty());
    EXPECT_EQ(std::count(idles.begin(), idles.end(), OSErr(codecBadDataErr)), 0);
    EXPECT_GT(damaged, 0);
  }
  pt::reset();
  pt::use_virtual_clock(true);
  EXPECT_EQ(pt::add_movie_camera(clip.path("missing.avi"), {}, &error), -1);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  // A FIFO would block the open until a writer came: refused without opening it.
  ASSERT_EQ(mkfifo(clip.path("fifo.mjpeg").c_str(), 0600), 0);
  EXPECT_EQ(pt::add_movie_camera(clip.path("fifo.mjpeg"), {}, &error), -1);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

  // Cut inside frame 4 (and an AVI cut inside some frame): its whole frames, then the
  // same from the first again, as any clip loops, and no idle fails; the device log
  // says once that the clip's end is cut short.
  clips::Spit(clip.path("cut.mjpeg"), std::vector<uint8_t>(stream.begin(), stream.begin() + long(third + jpegs[2].size() + 500)));
  clips::Spit(clip.path("cut.avi"), std::vector<uint8_t>(avi.begin(), avi.begin() + long(avi.size() * 6 / 10)));
  for (const char* file : {"cut.mjpeg", "cut.avi"}) {
    SCOPED_TRACE(file);
    pt::reset();
    pt::use_virtual_clock(true);
    UseClip(file);
    auto got = Record(12, FourCC("jpeg"), {0, 0, 240, 320});
    ASSERT_EQ(got.size(), 12u);
    size_t whole = 1;
    while (whole < got.size() && got[whole].data != jpegs[0]) ++whole;
    EXPECT_GE(whole, 3u);
    EXPECT_LT(whole, jpegs.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, jpegs[i % whole]) << i;
    EXPECT_EQ(damaged, 0);
    const auto log = pt::device_messages();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& m) { return m.find("its last frame is cut short") != std::string::npos; }),
              1);
  }

  // Frame 3 without its end (its last bytes gone): that frame is skipped and counted,
  // and delivery goes on with frame 4; no idle fails for it.
  auto broken = stream;
  broken.erase(broken.begin() + long(third + jpegs[2].size() - 400), broken.begin() + long(third + jpegs[2].size()));
  clips::Spit(clip.path("broken.mjpeg"), broken);
  // And in the AVI, frame 2's chunk overwritten with zeros.
  auto zeroed = avi;
  auto at = std::search(zeroed.begin(), zeroed.end(), jpegs[1].begin(), jpegs[1].end());
  ASSERT_NE(at, zeroed.end());
  std::fill(at, at + long(jpegs[1].size()), 0);
  clips::Spit(clip.path("zeroed.avi"), zeroed);
  for (auto [file, bad] : {std::pair{"broken.mjpeg", 2}, std::pair{"zeroed.avi", 1}}) {
    SCOPED_TRACE(file);
    pt::reset();
    pt::use_virtual_clock(true);
    UseClip(file);
    std::vector<OSErr> idles;
    auto got = Record(jpegs.size() - 1, FourCC("jpeg"), {0, 0, 240, 320}, &idles);
    ASSERT_EQ(got.size(), jpegs.size() - 1);
    for (size_t i = 0, k = 0; i < got.size(); ++i, ++k) {
      if (int(k) == bad) ++k;
      EXPECT_EQ(got[i].data, jpegs[k]) << i;
    }
    EXPECT_EQ(std::count(idles.begin(), idles.end(), OSErr(codecBadDataErr)), 0);
    EXPECT_EQ(damaged, 1);
  }
}

// One frame of a clip that is no whole image costs that frame alone, whatever is wrong
// with it (here its frame header, SOF, is gone); one of another size is scaled to the
// channel's like any other; a clip that shrinks while it plays loses the frames it no
// longer holds, and the run goes on. A new channel on a clip runs at the clip's rate.
TEST_F(Sources, OneBadFrameOfAClipCostsItAloneAndOtherSizesAreScaled) {
  const auto jpegs = clip.Jpegs();
  std::vector<uint8_t> nosof, resized;
  for (size_t k = 0; k < jpegs.size(); ++k) {
    auto j = jpegs[k];
    if (k == 2) {
      const uint8_t sof[] = {0xFF, 0xC0};
      auto at = std::search(j.begin(), j.end(), std::begin(sof), std::end(sof));
      ASSERT_NE(at, j.end());
      at[1] = 0xFE;  // a comment now
    }
    nosof.insert(nosof.end(), j.begin(), j.end());
    const auto r = k == 2 ? capture_test::Jpeg(160, 120, TJSAMP_422) : jpegs[k];
    resized.insert(resized.end(), r.begin(), r.end());
  }
  clips::Spit(clip.path("nosof.mjpeg"), nosof);
  clips::Spit(clip.path("resized.mjpeg"), resized);
  auto size_of = [](const std::vector<uint8_t>& j) {
    int w = 0, h = 0, sub = 0, space = 0;
    tjhandle tj = tjInitDecompress();
    tjDecompressHeader3(tj, j.data(), j.size(), &w, &h, &sub, &space);
    tjDestroy(tj);
    return std::make_pair(w, h);
  };
  for (auto [file, bad] : {std::pair{"nosof.mjpeg", 1}, std::pair{"resized.mjpeg", 0}}) {
    SCOPED_TRACE(file);
    pt::reset();
    pt::use_virtual_clock(true);
    UseClip(file);
    auto got = Record(jpegs.size() * 2 - 2);
    ASSERT_EQ(got.size(), jpegs.size() * 2 - 2);
    EXPECT_EQ(damaged, 2 * bad);
    for (size_t i = 0, k = 0; i < got.size(); ++i, ++k) {
      if (bad && k % jpegs.size() == 2) ++k;
      if (k % jpegs.size() == 2) EXPECT_EQ(size_of(got[i].data), std::make_pair(320, 240)) << i;  // scaled
      else EXPECT_EQ(got[i].data, jpegs[k % jpegs.size()]) << i;
    }
  }

  pt::reset();
  pt::use_virtual_clock(true);
  const auto whole = clips::Slurp(clip.path("clip.avi"));
  clips::Spit(clip.path("shrinking.avi"), whole);
  UseClip("shrinking.avi");
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  Fixed rate = 0;
  ASSERT_EQ(SGGetFrameRate(v, &rate), noErr);
  EXPECT_EQ(rate, 10 << 16);  // the clip's, not the platform's 15
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  auto run = [&](int idles) {
    for (int i = 0; i < idles; ++i) {
      pt::advance_clock(100ms);
      EXPECT_EQ(SGIdle(s), noErr);
    }
  };
  run(4);
  const size_t before = col.got.size();
  ASSERT_EQ(truncate(clip.path("shrinking.avi").c_str(), off_t(whole.size() / 2)), 0);
  run(20);
  EXPECT_GT(col.got.size(), before + 5);  // the frames it still holds go on
  int64_t lost = 0;
  EXPECT_EQ(CapvoxGetChannelDamagedFrames(v, &lost), noErr);
  EXPECT_GT(lost, 5);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// A 16:9 clip whose frames only a data procedure sees: they go on as stored, at their
// own size, into bounds they fill whole (the same shape, or stretched as asked) and
// into bounds never set; into 4:3 bounds that were set they are fitted with bars and
// encoded at the bounds' size.
TEST_F(Sources, OnlyFramesThatFillTheBoundsGoOnAtTheirOwnSize) {
  ClipDir wide(4, 640, 360, 10);
  ASSERT_TRUE(wide.ok());
  const auto jpegs = wide.Jpegs();
  struct Case {
    const char* what;
    Rect bounds;  // empty: never set
    int32_t fit;
    bool passed;
  } cases[] = {
      {"the clip's shape", {0, 0, 180, 320}, kCapvoxFitBars, true},
      {"4:3, stretched", {0, 0, 480, 640}, kCapvoxFitStretch, true},
      {"bounds never set", {}, kCapvoxFitBars, true},
      {"4:3 with bars", {0, 0, 480, 640}, kCapvoxFitBars, false},
      {"4:3 cropped", {0, 0, 480, 640}, kCapvoxFitCrop, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pt::reset();
    pt::use_virtual_clock(true);
    pt::MovieCamera how;
    how.first = true;
    std::string error;
    ASSERT_EQ(pt::add_movie_camera(wide.path("clip.mjpeg"), how, &error), 0) << error;
    SeqGrabComponent s = OpenGrabber();
    SGChannel v = NewChannel(s, VideoMediaType);
    if (c.bounds.right) { ASSERT_EQ(SGSetChannelBounds(v, &c.bounds), noErr); }
    ASSERT_EQ(CapvoxSetChannelFit(v, c.fit), noErr);
    Collector col;
    Arm(s, col);
    ASSERT_EQ(SGStartRecord(s), noErr);
    Run(s, 500ms);
    ASSERT_FALSE(col.got.empty());
    int w = 0, h = 0, sub = 0, space = 0;
    tjhandle tj = tjInitDecompress();
    tjDecompressHeader3(tj, col.got[0].data.data(), col.got[0].data.size(), &w, &h, &sub, &space);
    tjDestroy(tj);
    EXPECT_EQ(std::pair(w, h), c.passed ? std::pair(640, 360) : std::pair(640, 480));
    EXPECT_EQ(col.got[0].data == jpegs[0], c.passed);
    EXPECT_EQ(pt::capture_counters().frames_passed_through > 0, c.passed);
    EXPECT_EQ(CloseComponent(s), noErr);
  }
}

TEST_F(Sources, ACameraChosenWhileRunningStreamsInItsPlace) {
  std::string error;
  ASSERT_EQ(pt::add_movie_camera(clip.path("clip.avi"), {}, &error), 1) << error;  // after the synthetic one
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  ASSERT_EQ(SGSetFrameRate(v, 0), noErr);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  Run(s, 200ms);
  EXPECT_EQ(pt::live("file"), 0);
  uint8_t name[] = {8, 'c', 'l', 'i', 'p', '.', 'a', 'v', 'i'};
  ASSERT_EQ(SGSetChannelDevice(v, name), noErr);
  EXPECT_EQ(pt::live("file"), 1);  // the clip was started for the run
  Run(s, 300ms);
  EXPECT_GT(pt::capture_counters().frames_passed_through, 0);
  ASSERT_EQ(SGStop(s), noErr);
  EXPECT_EQ(pt::live("file"), 0);  // and stopped with it
  EXPECT_EQ(CloseComponent(s), noErr);
}

TEST_F(Sources, ClipsAreSelectedByTheirOwnNamesOrByFilePath) {
  ClipDir other;
  ASSERT_TRUE(other.ok());
  std::string error;
  const int a = pt::add_movie_camera(clip.path("clip.avi"), {}, &error);
  const int b = pt::add_movie_camera(other.path("clip.avi"), {}, &error);
  const int c = pt::add_movie_camera(other.path("clip.avi"), {}, &error);  // the same file again
  ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0) << error;
  const auto list = pt::video_device_info();
  EXPECT_EQ(list[size_t(a)].name, "clip.avi");
  EXPECT_EQ(list[size_t(b)].name, "clip.avi (2)");
  EXPECT_EQ(list[size_t(c)].name, "clip.avi (3)");

  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  for (const char* name : {"clip.avi (2)", "clip.avi", "clip.avi (3)"}) {
    Str255 want, got, input;
    want[0] = uint8_t(std::strlen(name));
    std::memcpy(want + 1, name, want[0]);
    ASSERT_EQ(SGSetChannelDevice(v, want), noErr) << name;
    ASSERT_EQ(SGGetChannelDeviceAndInputNames(v, got, input, nullptr), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got + 1), got[0]), name);
  }
  // "file:PATH" selects the camera already playing that file, or makes one; a file
  // that cannot be played is fnfErr with the reason in the device log.
  struct Case {
    std::string name;
    OSErr result;
    std::string device;
  } cases[] = {
      {"file:" + other.path("clip.avi"), noErr, "clip.avi (2)"},
      {"file:" + other.path("clip.mov"), noErr, "clip.mov"},
      {"file:" + other.path("clip.mov"), noErr, "clip.mov"},
      {"file:" + other.path("missing.avi"), fnfErr, "clip.mov"},
  };
  const size_t before = pt::video_device_info().size();
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_LT(k.name.size(), 256u);
    Str255 want, got, input;
    want[0] = uint8_t(k.name.size());
    std::memcpy(want + 1, k.name.data(), want[0]);
    EXPECT_EQ(SGSetChannelDevice(v, want), k.result);
    ASSERT_EQ(SGGetChannelDeviceAndInputNames(v, got, input, nullptr), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got + 1), got[0]), k.device);
  }
  EXPECT_EQ(pt::video_device_info().size(), before + 1);  // the .mov alone was new
  const auto log = pt::device_messages();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("missing.avi"), std::string::npos) << log.back();
  EXPECT_EQ(CloseComponent(s), noErr);
}

TEST_F(Sources, MovieCameraHasNoImageControls) {
  UseClip("clip.mov");
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  VideoDigitizerComponent vd = SGGetVideoDigitizerComponent(v);
  uint16_t level = 1000;
  EXPECT_EQ(VDGetBrightness(vd, &level), digiUnimpErr);
  EXPECT_EQ(VDSetBrightness(vd, &level), digiUnimpErr);
  Fixed g1, g2, g3;
  EXPECT_EQ(VDGetInputGammaValue(vd, &g1, &g2, &g3), digiUnimpErr);
  Rect src;
  ASSERT_EQ(SGGetSrcVideoBounds(v, &src), noErr);
  EXPECT_EQ(src.right, 320);
  EXPECT_EQ(src.bottom, 240);
  EXPECT_EQ(CloseComponent(s), noErr);
}

}  // namespace

// A clip plays on as a camera does when the grabber stops and starts again (preview,
// then a recording): the next run begins where the last one stopped; one that does
// not loop begins again at its first frame, since it would otherwise end at once.
TEST_F(Sources, AClipGoesOnWhereTheLastRunStopped) {
  const auto jpegs = clip.Jpegs();
  ASSERT_EQ(jpegs.size(), 6u);
  for (const bool loop : {true, false}) {
    SCOPED_TRACE(loop ? "looping" : "once");
    pt::reset();
    pt::use_virtual_clock(true);
    pt::MovieCamera how;
    how.loop = loop;
    UseClip("clip.avi", how);
    SeqGrabComponent s = OpenGrabber();
    SGChannel v = NewChannel(s, VideoMediaType);
    ASSERT_EQ(SGSetFrameRate(v, 0), noErr);
    Collector col;
    Arm(s, col);
    std::vector<size_t> firsts;
    for (const size_t frames : {4u, 4u, 2u}) {
      const size_t before = col.got.size();
      ASSERT_EQ(SGStartPreview(s), noErr);
      while (col.got.size() < before + frames) {
        pt::advance_clock(100ms);
        ASSERT_EQ(SGIdle(s), noErr);
      }
      ASSERT_EQ(SGStop(s), noErr);
      firsts.push_back(size_t(std::find(jpegs.begin(), jpegs.end(), col.got[before].data) - jpegs.begin()));
      col.got.resize(before + frames);
    }
    // 4 frames, then 4 more from the fifth (the sixth, then round to the first), then
    // from the third.
    EXPECT_EQ(firsts, (loop ? std::vector<size_t>{0, 4, 2} : std::vector<size_t>{0, 0, 0}));
    EXPECT_EQ(CloseComponent(s), noErr);
  }
}
