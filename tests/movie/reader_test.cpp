// The movie reader on small files made by the builder: 32-bit chunk offsets and
// co64, a 64-bit atom size, a late track's edits, and files damaged or cut short,
// read both as the join's model (read_movie) and as host programs see them
// (platform/movie_reader.h).
#include "movie/atoms.h"
#include "movie/builder.h"
#include "movie/reader.h"
#include "probe.h"

#include <platform/movie_reader.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace {

using namespace capvox::platform::movie;
namespace be = capvox::platform::be;
using capvox::platform::MovieReader;
using capvox::platform::MovieTrack;

// Five JPEG frames from `first`, the third 600 ticks late, from `offset` on.
Track JpegTrack(int64_t first, int64_t offset) {
  Track t;
  t.info.media = VideoMediaType;
  t.info.time_scale = 90000;
  t.info.width = 320, t.info.height = 240;
  t.info.frame_duration = 3000;
  t.info.description = video_description(FourCC("jpeg"), 320, 240);
  const int64_t times[] = {0, 3000, 6600, 9600, 12600};
  for (int i = 0; i < 5; ++i) t.samples.push_back(Sample{offset + i * 100, first + times[i], 100, 1});
  return t;
}

// Big-endian 16-bit stereo PCM in blocks of 441 frames, the last 100.
Track PcmTrack(int64_t offset) {
  Track t;
  t.info.media = SoundMediaType;
  t.info.time_scale = 44100;
  t.info.block_frames = 441;
  t.info.description = sound_description(FourCC("twos"), 2, 16, 44100u << 16);
  int64_t time = 0;
  for (uint32_t n : {441u, 441u, 100u}) {
    t.samples.push_back(Sample{offset, time, n * 4, n});
    offset += n * 4, time += n;
  }
  return t;
}

Model Movie(const std::string& path, int64_t videoFirst, int64_t offset) {
  Model m;
  m.movie_path = path;
  m.files = {path};
  m.tracks = {JpegTrack(videoFirst, offset), PcmTrack(offset + 500)};
  return m;
}

// The file a recording leaves: its header, `media` bytes of media, the movie resource
// (`moov`, or the builder's for the model).
std::vector<uint8_t> FileOf(const Model& m, int64_t media, std::vector<uint8_t> moov = {}) {
  if (moov.empty()) moov = build_movie_resource(m);
  std::vector<uint8_t> bytes(size_t(kMediaStart + media));
  uint8_t head[kMediaStart];
  file_header(head, uint64_t(kMediaStart - kMdatAt + media));
  std::copy(std::begin(head), std::end(head), bytes.begin());
  for (int64_t i = 0; i < media; ++i) bytes[size_t(kMediaStart + i)] = uint8_t(i * 7);
  bytes.insert(bytes.end(), moov.begin(), moov.end());
  return bytes;
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Where an atom of `type` begins in `bytes` (its size field), or npos.
size_t AtomAt(const std::vector<uint8_t>& bytes, const char (&type)[5], size_t from = 0) {
  auto it = std::search(bytes.begin() + long(from), bytes.end(), type, type + 4);
  return it == bytes.end() ? std::string::npos : size_t(it - bytes.begin()) - 4;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { be::put32(b.data() + at, v); }

TEST(Reader, ThirtyTwoAndSixtyFourBitMoviesReadBackAsWritten) {
  movie_test::TempDir dir;
  const std::string path = dir / "t.mov";
  struct Case {
    const char* name;
    int64_t offset;  // of the first sample
    bool wideMoov;   // the movie resource's atom with a 64-bit size
  } cases[] = {
      {"stco", kMediaStart, false},
      {"co64, media past 4 GiB", int64_t(5) << 30, false},
      {"a movie resource of a 64-bit size", kMediaStart, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Model m = Movie(path, 9000, c.offset);
    std::vector<uint8_t> moov = build_movie_resource(m);
    ASSERT_EQ(AtomAt(moov, "co64") != std::string::npos, c.offset > UINT32_MAX);
    if (c.wideMoov) {
      std::vector<uint8_t> wide = {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0, 0, 0, 0, 0, 0};
      be::put64(wide.data() + 8, moov.size() + 8);
      wide.insert(wide.end(), moov.begin() + 8, moov.end());
      moov = wide;
    }
    Write(path, FileOf(m, 2000, moov));

    Model back;
    std::string why;
    ASSERT_EQ(read_movie(path, &back, &why), noErr) << why;
    ASSERT_EQ(back.tracks.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      const Track &got = back.tracks[k], &want = m.tracks[k];
      EXPECT_EQ(got.info.media, want.info.media);
      EXPECT_EQ(got.info.time_scale, want.info.time_scale);
      EXPECT_EQ(got.info.description, want.info.description);
      ASSERT_EQ(got.samples.size(), want.samples.size());
      for (size_t i = 0; i < got.samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got.samples[i].offset, want.samples[i].offset);
        EXPECT_EQ(got.samples[i].time, want.samples[i].time);
        EXPECT_EQ(got.samples[i].size, want.samples[i].size);
        EXPECT_EQ(got.samples[i].frames, want.samples[i].frames);
      }
    }
    EXPECT_EQ(back.track_start(back.tracks[0]), 60);  // 0.1 s late, in the movie's 600

    // As a host program reads it: the same samples, the edit as a start in seconds.
    MovieReader r;
    ASSERT_TRUE(r.open(path, &why)) << why;
    ASSERT_EQ(r.tracks().size(), 2u);
    const MovieTrack &v = r.tracks()[0], &s = r.tracks()[1];
    EXPECT_EQ(v.media, VideoMediaType);
    EXPECT_EQ(v.format, FourCC("jpeg"));
    EXPECT_EQ(v.width, 320);
    EXPECT_EQ(v.height, 240);
    EXPECT_FALSE(v.in_other_file);
    ASSERT_EQ(v.samples.size(), 5u);
    EXPECT_DOUBLE_EQ(v.start + double(v.samples[0].time) / v.time_scale, 0.1);
    EXPECT_EQ(v.samples[2].time - v.samples[0].time, 6600);
    EXPECT_EQ(v.samples[4].offset, c.offset + 400);
    EXPECT_EQ(s.format, FourCC("twos"));
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.sample_bits, 16);
    ASSERT_EQ(s.samples.size(), 3u);
    EXPECT_EQ(s.samples[2].frames, 100u);
    EXPECT_EQ(s.samples[2].size, 400u);
    // A sample's bytes where the file holds them; none past its end (co64's media are
    // not in this small file), and nothing allocated for them.
    std::vector<uint8_t> bytes;
    if (c.offset == kMediaStart) {
      ASSERT_TRUE(r.read(v.samples[1], &bytes));
      ASSERT_EQ(bytes.size(), 100u);
      EXPECT_EQ(bytes[0], uint8_t(100 * 7));
    } else {
      EXPECT_FALSE(r.read(v.samples[1], &bytes));
      EXPECT_FALSE(r.read({int64_t(kMediaStart), 0, UINT32_MAX, 1}, &bytes));
    }
  }
}

// Damage of every kind the reader meets: a reason, the same for a host program, and
// never a read past the bytes it has.
TEST(Reader, DamagedMoviesGiveTheirReason) {
  movie_test::TempDir dir;
  const std::string path = dir / "d.mov";
  const Model m = Movie(path, 0, kMediaStart);
  const std::vector<uint8_t> good = FileOf(m, 2000);
  const size_t moov = AtomAt(good, "moov");
  ASSERT_NE(moov, std::string::npos);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* reason;
  } cases[] = {
      {"cut inside its movie resource", [&](auto& b) { b.resize(moov + 200); }, "no movie resource"},
      {"cut before it", [&](auto& b) { b.resize(moov); }, "no movie resource"},
      {"a media atom larger than the file", [&](auto& b) { be::put64(b.data() + kMdatSizeAt, uint64_t(1) << 40); },
       "no movie resource"},
      {"a media atom of a 64-bit size of 0", [&](auto& b) { be::put64(b.data() + kMdatSizeAt, 0); },
       "no movie resource"},
      {"a movie time scale of 0", [&](auto& b) { Put32(b, AtomAt(b, "mvhd") + 20, 0); }, "a movie time scale of 0"},
      {"a sample table of 3 bytes", [&](auto& b) { Put32(b, AtomAt(b, "stbl"), 3); },
       "a track without its media header or sample table"},
      {"a sample table past its track", [&](auto& b) { Put32(b, AtomAt(b, "stbl"), 0x7FFFFFFF); },
       "a track without its media header or sample table"},
      {"a size table that counts more than it holds", [&](auto& b) { Put32(b, AtomAt(b, "stsz") + 16, 1000000); },
       "a size table cut short"},
      {"a chunk table that counts more than it holds", [&](auto& b) { Put32(b, AtomAt(b, "stco") + 12, 0xFFFFFFFF); },
       "a chunk table cut short"},
      {"a chunk map that begins at chunk 2", [&](auto& b) { Put32(b, AtomAt(b, "stsc") + 16, 2); },
       "a chunk map that misses a chunk"},
      {"a description larger than its table", [&](auto& b) { Put32(b, AtomAt(b, "stsd") + 16, 5000); },
       "a sample description cut short"},
      {"a media time scale of 0", [&](auto& b) { Put32(b, AtomAt(b, "mdhd") + 20, 0); },
       "a track with a time scale of 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    Write(path, bytes);
    Model back;
    std::string why;
    EXPECT_EQ(read_movie(path, &back, &why), codecBadDataErr);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    MovieReader r;
    std::string error;
    EXPECT_FALSE(r.open(path, &error));
    EXPECT_EQ(error, why);
    EXPECT_TRUE(r.tracks().empty());
  }

  // A movie resource bigger than any recording's, in a sparse file that holds it.
  {
    std::vector<uint8_t> head(good.begin(), good.begin() + long(moov));
    head.insert(head.end(), {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0, 0, 0x11, 0, 0, 0});  // 272 MiB
    Write(path, head);
    ASSERT_EQ(truncate(path.c_str(), off_t(moov + (uint64_t(300) << 20))), 0);
    Model back;
    std::string why;
    EXPECT_EQ(read_movie(path, &back, &why), codecBadDataErr);
    EXPECT_EQ(why, "a movie resource too big to be one");
  }
  Model back;
  std::string why;
  EXPECT_EQ(read_movie(dir / "none.mov", &back, &why), fnfErr);
  MovieReader r;
  EXPECT_FALSE(r.open(dir / "none.mov", &why));
  EXPECT_EQ(why.rfind("cannot open it: ", 0), 0u) << why;
  EXPECT_FALSE(r.open(dir.path.string(), &why));
  EXPECT_EQ(why, "not a regular file");
}

}  // namespace
