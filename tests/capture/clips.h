// Clips made by ffmpeg for the movie camera: the same MJPEG frames in a raw stream, an
// AVI and a .mov movie, and ffmpeg's own decode of them.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace clips {

namespace fs = std::filesystem;

inline std::vector<uint8_t> Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
inline void Spit(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Runs ffmpeg quietly with `args`; true on success.
inline bool Ffmpeg(const std::string& args) {
  return std::system(("ffmpeg -nostdin -v error -y " + args + " </dev/null").c_str()) == 0;
}

// A folder of its own with clip.mjpeg, clip.avi and clip.mov: `frames` frames of
// ffmpeg's test picture at `w` x `h` and `fps`, the same JPEGs in each.
class ClipDir {
 public:
  ClipDir(int frames = 6, int w = 320, int h = 240, int fps = 10) : frames_(frames), w_(w), h_(h) {
    char tmpl[] = "/tmp/capvox-clips-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    const std::string src = "-f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
                            ":rate=" + std::to_string(fps) + " -frames:v " + std::to_string(frames) +
                            " -c:v mjpeg -q:v 3 ";
    ok_ = !dir_.empty() && Ffmpeg(src + "-f mjpeg '" + path("clip.mjpeg") + "'") &&
          Ffmpeg("-framerate " + std::to_string(fps) + " -i '" + path("clip.mjpeg") + "' -c:v copy '" +
                 path("clip.avi") + "'") &&
          Ffmpeg("-framerate " + std::to_string(fps) + " -i '" + path("clip.mjpeg") + "' -c:v copy '" +
                 path("clip.mov") + "'");
  }
  ~ClipDir() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  int frames() const { return frames_; }

  // The JPEGs of the raw stream, one by one.
  std::vector<std::vector<uint8_t>> Jpegs() const {
    std::vector<std::vector<uint8_t>> out;
    auto all = Slurp(path("clip.mjpeg"));
    size_t start = 0;
    for (size_t i = 2; i + 1 < all.size(); ++i)
      if (all[i] == 0xFF && all[i + 1] == 0xD9 && (i + 2 == all.size() || (all[i + 2] == 0xFF && all[i + 3] == 0xD8))) {
        out.emplace_back(all.begin() + long(start), all.begin() + long(i + 2));
        start = i + 2;
      }
    return out;
  }
  // ffmpeg's decode of frame `k` (0-based): bytes A, R, G, B, w x h.
  std::vector<uint8_t> Decoded(int k) const {
    const std::string out = path("decoded" + std::to_string(k) + ".argb");
    if (!Ffmpeg("-i '" + path("clip.mjpeg") + "' -vf 'select=eq(n\\," + std::to_string(k) +
                ")' -frames:v 1 -f rawvideo -pix_fmt argb '" + out + "'"))
      return {};
    return Slurp(out);
  }

 private:
  fs::path dir_;
  bool ok_ = false;
  int frames_, w_, h_;
};

// Peak signal-to-noise ratio of R, G, B between two A, R, G, B images (dB).
inline double Psnr(const uint8_t* a, int aRowBytes, const uint8_t* b, int bRowBytes, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 1; c < 4; ++c) {
        double d = double(a[size_t(y) * aRowBytes + x * 4 + c]) - b[size_t(y) * bRowBytes + x * 4 + c];
        se += d * d;
      }
  double mse = se / (double(w) * h * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace clips
