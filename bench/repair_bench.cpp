// The repair of a recording whose journal kept nothing but its header: every frame is
// salvaged from the media (each decoded to its end), none known from the journal. Per
// frame at 640x480 and 1280x720, frames of about a camera's size (gradients with
// noise, 4:2:2 at quality 85).
#include <platform/movies.h>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 150;

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// The movie file's media as the recorder lays them out: "ftyp", an "mdat" with a
// 64-bit size, the frames end to end.
std::vector<uint8_t> Media(int w, int h) {
  std::vector<uint8_t> b;
  put32(b, 20), put32(b, 0x66747970), put32(b, 0x71742020), put32(b, 0x20050300), put32(b, 0x71742020);
  put32(b, 1), put32(b, 0x6D646174), put32(b, 0), put32(b, 16);
  tjhandle tj = tjInitCompress();
  std::mt19937 noise(7);
  for (int k = 1; k <= kFrames; ++k) {
    std::vector<uint8_t> argb(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* px = &argb[(size_t(y) * w + x) * 4];
        px[0] = 0xFF, px[1] = uint8_t(x + k), px[2] = uint8_t(y * 2), px[3] = uint8_t(x + y + noise() % 24);
      }
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, argb.data(), w, w * 4, h, TJPF_ARGB, &out, &size, TJSAMP_422, 85, 0);
    b.insert(b.end(), out, out + size);
    tjFree(out);
  }
  tjDestroy(tj);
  return b;
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::perror(path.c_str());
  if (fd >= 0) close(fd);
}

void BM_SalvageEveryFrame(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const std::vector<uint8_t> media = Media(w, h);
  const std::vector<uint8_t> header = {'C', 'V', 'Z', 'J', 0, 0, 0, 1};
  char tmpl[] = "/tmp/capvox-bench-repair-XXXXXX";
  const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
  const std::string movie = dir + "/cut.mov";
  for (auto _ : state) {
    state.PauseTiming();
    Write(movie, media);
    Write(movie + ".journal", header);
    state.ResumeTiming();
    CapvoxRepairReport r;
    const OSErr err = CapvoxRepairMovie(movie.c_str(), &r);
    if (err != noErr || r.salvagedVideoFrames != kFrames) state.SkipWithError("the repair did not find every frame");
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(state.iterations() * int64_t(media.size()));
  state.counters["frame_kB"] = double(media.size()) / kFrames / 1000;
  unlink(movie.c_str());
  unlink((movie + ".journal").c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_SalvageEveryFrame)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
