// A movie's resource read back, as the join and the repair read it (read_movie), as
// host programs and --check-sync do (MovieReader), and as a clip played as the camera
// is indexed, beside libavformat's mov demuxer opening the same file. The movie is an
// hour's recording as the recorder writes it: 108000 JPEG frames at 30 a second and
// 44.1 kHz stereo PCM in blocks of 4410 frames, its media a hole in a sparse file
// (none of the four reads them).
#include "movie/atoms.h"
#include "movie/builder.h"
#include "movie/reader.h"

#include <platform/movie_reader.h>
#include <platform/testing.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace movie = capvox::platform::movie;
namespace pt = capvox::platform::testing;

constexpr int kFrames = 108000;

const std::string& Path() {
  static const std::string path = [] {
    std::string p = "/tmp/capvox-bench-reader-" + std::to_string(getpid()) + ".mov";
    movie::Model m;
    m.movie_path = m.files.emplace_back(p);
    movie::Track v, s;
    v.info.media = VideoMediaType;
    v.info.time_scale = 90000;
    v.info.width = 640, v.info.height = 480;
    v.info.frame_duration = 3000;
    v.info.description = movie::video_description(FourCC("jpeg"), 640, 480);
    s.info.media = SoundMediaType;
    s.info.time_scale = 44100;
    s.info.block_frames = 4410;
    s.info.description = movie::sound_description(FourCC("sowt"), 2, 16, 44100u << 16);
    int64_t at = movie::kMediaStart;
    for (int i = 0; i < kFrames; ++i) {
      const uint32_t size = 20000 + uint32_t(i % 977);
      v.samples.push_back({at, int64_t(i) * 3000, size, 1});
      at += size;
      if (i % 3 == 2) {  // a tenth of a second of sound after every third frame
        s.samples.push_back({at, int64_t(i / 3) * 4410, 4410 * 4, 4410});
        at += 4410 * 4;
      }
    }
    m.tracks = {std::move(v), std::move(s)};
    const std::vector<uint8_t> moov = movie::build_movie_resource(m);
    uint8_t head[movie::kMediaStart];
    movie::file_header(head, uint64_t(at - movie::kMdatAt));
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || pwrite(fd, head, sizeof head, 0) != ssize_t(sizeof head) ||
        pwrite(fd, moov.data(), moov.size(), at) != ssize_t(moov.size())) {
      std::perror(p.c_str());
      std::exit(1);
    }
    close(fd);
    std::atexit([] { unlink(Path().c_str()); });
    return p;
  }();
  return path;
}

void BM_ReadMovie(benchmark::State& state) {
  for (auto _ : state) {
    movie::Model m;
    std::string why;
    if (movie::read_movie(Path(), &m, &why) != noErr) state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(m.tracks.data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ReadMovie)->Unit(benchmark::kMillisecond);

void BM_MovieReader(benchmark::State& state) {
  for (auto _ : state) {
    capvox::platform::MovieReader r;
    std::string why;
    if (!r.open(Path(), &why)) state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(r.tracks().data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_MovieReader)->Unit(benchmark::kMillisecond);

// The clip camera indexes its file when it is made (it refuses this one's frames
// only when they are read: the media are a hole).
void BM_ClipIndex(benchmark::State& state) {
  pt::set_call_log(false);
  for (auto _ : state) {
    state.PauseTiming();
    pt::reset();
    state.ResumeTiming();
    std::string why;
    if (pt::add_movie_camera(Path(), {}, &why) < 0) state.SkipWithError(why.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ClipIndex)->Unit(benchmark::kMillisecond);

void BM_Libavformat(benchmark::State& state) {
  av_log_set_level(AV_LOG_QUIET);
  for (auto _ : state) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, Path().c_str(), nullptr, nullptr) != 0) state.SkipWithError("libavformat refused it");
    benchmark::DoNotOptimize(ctx);
    avformat_close_input(&ctx);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_Libavformat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
