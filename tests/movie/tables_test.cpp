// Sample tables of inter-frame video and packet sound, written by the builder and read
// back by the reader the join uses: sync samples, composition offsets, and AAC's
// encoder delay, skipped by the edit of the track that starts the stream and played
// early by one that goes on with it.
#include "movie/atoms.h"
#include "movie/builder.h"
#include "movie/reader.h"
#include "probe.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace capvox::platform::movie;

Track VideoTrack() {
  Track t;
  t.info.media = VideoMediaType;
  t.info.time_scale = 90000;
  t.info.width = 64, t.info.height = 48;
  t.info.frame_duration = 3000;
  t.info.description = video_description(FourCC("avc1"), 64, 48, {1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0});
  const bool sync[] = {true, false, false, true, false};
  const int32_t composition[] = {0, 6000, 0, 0, 3000};
  for (int i = 0; i < 5; ++i) {
    Sample s{kMediaStart + i * 100, 3000 * i, 100, 1};
    s.sync = sync[i], s.composition = composition[i];
    t.samples.push_back(s);
  }
  return t;
}

// Packets of 1024 frames from `first`, the last holding `last` of them.
Track AacTrack(uint32_t file, int64_t first, int packets, uint32_t priming, uint32_t last = 1024) {
  Track t;
  t.info.media = SoundMediaType;
  t.info.file = file;
  t.info.time_scale = 48000;
  t.info.priming = priming;
  t.info.description = sound_description(FourCC("mp4a"), 1, 16, 48000u << 16, {0x11, 0x88}, 64000);
  for (int i = 0; i < packets; ++i)
    t.samples.push_back(Sample{kMediaStart + 1000 + i * 10, first + 1024 * i, 10, i + 1 < packets ? 1024u : last});
  return t;
}

TEST(Tables, SyncSamplesCompositionOffsetsAndTheAacDelayReadBackAsWritten) {
  movie_test::TempDir dir;
  Model m;
  m.movie_path = dir / "t.mov";
  m.files = {m.movie_path};
  m.tracks = {VideoTrack(), AacTrack(0, 4800, 4, 1024, 300)};
  const std::vector<uint8_t> moov = build_movie_resource(m);
  {
    uint8_t head[kMediaStart];
    file_header(head, 2000 - kMdatAt);
    std::ofstream f(m.movie_path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(head), sizeof head);
    f.write(std::string(2000 - kMediaStart, '\0').data(), 2000 - kMediaStart);
    f.write(reinterpret_cast<const char*>(moov.data()), std::streamsize(moov.size()));
  }
  Model back;
  std::string why;
  ASSERT_EQ(read_movie(m.movie_path, &back, &why), noErr) << why;
  ASSERT_EQ(back.tracks.size(), 2u);
  const Track &v = back.tracks[0], &a = back.tracks[1];
  ASSERT_EQ(v.samples.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v.samples[i].sync, m.tracks[0].samples[i].sync);
    EXPECT_EQ(v.samples[i].composition, m.tracks[0].samples[i].composition);
    EXPECT_EQ(v.samples[i].time, m.tracks[0].samples[i].time);
  }
  ASSERT_EQ(a.samples.size(), 4u);
  EXPECT_EQ(a.info.priming, 1024u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(a.samples[i].time, 4800 + int64_t(1024 * i)) << i;
    EXPECT_EQ(a.samples[i].frames, m.tracks[1].samples[i].frames) << i;
    EXPECT_EQ(a.samples[i].size, 10u) << i;
  }
  // The sound plays from 0.1 s (60 in the movie's 600) for its 3 * 1024 + 300 frames
  // less the delay, 2348, rounded up to 30.
  EXPECT_EQ(back.track_start(a), 60);
  EXPECT_EQ(back.track_end(a), 90);
}

// A segment's AAC track goes on with the stream: nothing skipped, its packets played a
// delay before their times, so that its sound follows the previous segment's.
TEST(Tables, AnAacTrackThatGoesOnWithTheStreamPlaysADelayEarly) {
  Model m;
  m.tracks = {AacTrack(0, 0, 10, 1024), AacTrack(1, 10 * 1024, 4, 0)};
  const Track &first = m.tracks[0], &next = m.tracks[1];
  EXPECT_EQ(priming(first), 1024);
  EXPECT_EQ(priming(next), 0);
  // The first plays 9 * 1024 frames from 0 (115.2 in the movie's 600, rounded up); the
  // next begins there (rounded down), not a delay later.
  EXPECT_EQ(m.track_end(first), 116);
  EXPECT_EQ(m.track_start(next), 115);
}

}  // namespace

// The bytes of built movie resources, pinned: a change of layout in the builder shows
// here before a player meets it. Each model takes a path of the builder's: PCM and its
// chunk runs, a track that starts late (two edits), every video description, a track
// in another file (an alias), offsets past 4 GiB (co64), and a chain.
// When a change of bytes is meant, print the new sums and say why in the commit.
uint64_t Fnv1a(const std::vector<uint8_t>& b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

Track JpegTrack(OSType codec, uint32_t file, int64_t first, int64_t offset) {
  Track t;
  t.info.media = VideoMediaType;
  t.info.file = file;
  t.info.time_scale = 90000;
  t.info.width = 1280, t.info.height = 720;
  t.info.frame_duration = 3000;
  t.info.description = video_description(codec, 1280, 720);
  const int64_t times[] = {0, 3000, 6000, 9600, 12600};
  for (int i = 0; i < 5; ++i) t.samples.push_back(Sample{offset + i * 5000, first + times[i], 5000, 1});
  return t;
}

Track PcmTrack(OSType format, int channels, uint32_t file, int64_t offset) {
  Track t;
  t.info.media = SoundMediaType;
  t.info.file = file;
  t.info.time_scale = 44100;
  t.info.block_frames = 4410;
  t.info.description = sound_description(format, channels, 16, 44100u << 16);
  const uint32_t bytes = 2 * uint32_t(channels);
  const uint32_t frames[] = {4410, 4410, 4410, 1000, 4410};
  int64_t time = 0;
  for (uint32_t n : frames) {
    t.samples.push_back(Sample{offset, time, n * bytes, n});
    offset += n * bytes, time += n;
  }
  return t;
}

TEST(Tables, BuiltMovieResourcesKeepTheirBytes) {
  const int64_t far = int64_t(5) << 30;
  struct Case {
    const char* name;
    Model m;
    size_t size;
    uint64_t sum;
  };
  auto model = [](std::vector<Track> tracks, int files) {
    Model m;
    m.movie_path = "/movies/take.mov";
    m.files = {m.movie_path};
    for (int i = 1; i < files; ++i) m.files.push_back("/movies/take-00" + std::to_string(i) + ".mov");
    m.tracks = std::move(tracks);
    return m;
  };
  Case cases[] = {
      {"jpeg, late, and stereo PCM", model({JpegTrack(FourCC("jpeg"), 0, 9000, kMediaStart), PcmTrack(FourCC("sowt"), 2, 0, 30000)}, 1), 1254, 0x59b8c90166fddc77ull},
      {"avc1 and AAC", model({VideoTrack(), AacTrack(0, 4800, 4, 1024, 300)}, 1), 1379, 0xb72eb1ddeff46527ull},
      {"packed 4:2:2 and mono PCM", model({JpegTrack(FourCC("2vuy"), 0, 0, kMediaStart), PcmTrack(FourCC("twos"), 1, 0, 30000)}, 1), 1260, 0x0b6a1b3683e82ce7ull},
      {"raw and yuvs in two files, past 4 GiB",
       model({JpegTrack(FourCC("raw "), 0, 0, far), JpegTrack(FourCC("yuvs"), 1, 15000, kMediaStart),
              PcmTrack(FourCC("sowt"), 2, 1, far)}, 2), 2272, 0xde87610c54ec0b49ull},
      {"a chain with AAC going on in its second file",
       model({JpegTrack(FourCC("jpeg"), 0, 0, kMediaStart), AacTrack(0, 0, 10, 1024), JpegTrack(FourCC("jpeg"), 1, 15000, kMediaStart),
              AacTrack(1, 10 * 1024, 4, 0)}, 2), 2870, 0x47760ba22402fcb0ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> moov = build_movie_resource(c.m);
    EXPECT_EQ(moov.size(), c.size);
    EXPECT_EQ(Fnv1a(moov), c.sum);
  }
}
