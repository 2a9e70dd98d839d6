// Finds sync markers in a movie: flashes in its video (a frame far brighter than the
// one before) and beeps in its sound (a sound after a quiet stretch), and pairs them.
// The synthetic devices' "Sync marker" inputs make exact ones; a flash and a clap in
// front of a real camera and microphone make approximate ones.
#include "capture_sync.h"

#include "capture_decode.h"

#include <platform/movie_reader.h>
#include <platform/movies.h>

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace capture_sync {
namespace {

using capvox::platform::MovieReader;
using capvox::platform::MovieSample;
using capvox::platform::MovieTrack;

// Also a signal: ReadTrack returns this exact text and Check compares against it to decide on
// joining the chain. Adding anything to it on the way would stop that.
constexpr char kChained[] = "its media are in segment files";

// Mean luma of a frame, 0..255; -1 when it does not decode.
double Luma(tjhandle tj, uint32_t codec, const std::vector<uint8_t>& data, int width, int height,
            std::vector<uint8_t>& pixels) {
  if (codec == FourCC("jpeg")) {
    int w, h, sub, space;
    if (tjDecompressHeader3(tj, data.data(), data.size(), &w, &h, &sub, &space)) return -1;
    // An eighth of each side is plenty for a mean.
    int sw = (w + 7) / 8, sh = (h + 7) / 8;
    pixels.resize(size_t(sw) * sh);
    if (tjDecompress2(tj, data.data(), data.size(), pixels.data(), sw, 0, sh, TJPF_GRAY, TJFLAG_FASTDCT)) return -1;
  } else if (codec == FourCC("raw ") && width > 0 && height > 0 && data.size() >= size_t(width) * height * 4) {
    pixels.resize(size_t(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i) {
      const uint8_t* p = &data[i * 4];
      pixels[i] = uint8_t((p[1] * 77 + p[2] * 150 + p[3] * 29) >> 8);
    }
  } else if ((codec == FourCC("yuvs") || codec == FourCC("2vuy")) && width > 0 && height > 0 &&
             data.size() >= size_t((width + 1) / 2) * 4 * height) {
    // Packed 4:2:2: every other byte is a luma, the first in "yuvs", the second in "2vuy".
    const size_t n = size_t((width + 1) / 2) * 2 * height;
    pixels.resize(n);
    for (size_t i = 0, at = codec == FourCC("yuvs") ? 0 : 1; i < n; ++i, at += 2) pixels[i] = data[at];
  } else {
    return -1;
  }
  double sum = 0;
  for (uint8_t v : pixels) sum += v;
  return pixels.empty() ? -1 : sum / double(pixels.size());
}

}  // namespace

bool FindMarkers(const std::string& path, Markers* out, std::string* error) {
  MovieReader f;
  if (!f.open(path, error)) return false;
  const MovieTrack *videoTrack = nullptr, *soundTrack = nullptr;
  for (const MovieTrack& t : f.tracks()) {
    // Media in another file (a segment of a chain) are read from a joined copy.
    if (t.in_other_file) return *error = kChained, false;
    if (t.media == VideoMediaType && !videoTrack && !t.samples.empty()) videoTrack = &t;
    else if (t.media == SoundMediaType && !soundTrack && !t.samples.empty()) soundTrack = &t;
  }
  if (!videoTrack) return *error = "it has no video track", false;
  if (!soundTrack) return *error = "it has no sound track", false;
  const MovieTrack &video = *videoTrack, &sound = *soundTrack;

  // Flashes: a frame at least 40 levels brighter than the one before, and above the
  // middle of the darkest and brightest frames.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  std::vector<uint8_t> data, pixels;
  std::vector<std::pair<double, double>> lumas;  // time, luma
  double lo = 255, hi = 0;
  std::unique_ptr<capture_decode::Decoder> avc;
  if (video.format == FourCC("avc1") && !(avc = capture_decode::Decoder::Open(true, video.config)))
    return *error = "its H.264 video has no decoder configuration that decodes", false;
  for (const auto& s : video.samples) {
    if (!f.read(s, &data)) return *error = "a video frame lies beyond the end of the file", false;
    double y = avc ? avc->Luma(data) : Luma(tj.get(), video.format, data, video.width, video.height, pixels);
    if (y < 0) continue;
    lumas.emplace_back(video.start + double(s.time) / video.time_scale, y);
    lo = std::min(lo, y), hi = std::max(hi, y);
  }
  if (lumas.empty()) return *error = "none of its video frames decodes", false;
  if (video.samples.size() > 1)
    out->frame_seconds = double(video.samples.back().time - video.samples.front().time) / video.time_scale /
                         double(video.samples.size() - 1);
  for (size_t i = 0; i < lumas.size(); ++i) {
    double before = i ? lumas[i - 1].second : lo;
    if (lumas[i].second >= (lo + hi) / 2 && lumas[i].second - before >= 40) out->flashes.push_back(lumas[i].first);
  }

  // Beeps: the first sample above a quarter of the loudest peak after 200 ms below it.
  std::vector<int> samples;
  std::vector<double> times;
  int peak = 0;
  if (sound.format == FourCC("mp4a")) {
    auto aac = capture_decode::Decoder::Open(false, sound.config);
    if (!aac) return *error = "its AAC sound has no decoder configuration that decodes", false;
    for (const auto& s : sound.samples) {
      if (!f.read(s, &data)) return *error = "sound lies beyond the end of the file", false;
      if (!aac->Sound(data, &samples)) return *error = "its AAC sound does not decode", false;
    }
    for (int v : samples) peak = std::max(peak, v);
  } else if (sound.sample_bits != 8 && sound.sample_bits != 16) {
    return *error = "its sound is not 8- or 16-bit PCM or AAC", false;
  }
  const int channels = std::max(1, sound.channels), bytes = sound.sample_bits / 8;
  for (const auto& s : sound.format == FourCC("mp4a") ? std::vector<MovieSample>{} : sound.samples) {
    if (!f.read(s, &data)) return *error = "sound lies beyond the end of the file", false;
    const size_t frame = size_t(channels) * bytes;
    for (size_t i = 0; i + frame <= data.size(); i += frame) {
      int v;
      if (bytes == 1) v = sound.format == FourCC("raw ") ? (int(data[i]) - 128) << 8 : int(int8_t(data[i])) << 8;
      else v = int16_t(sound.format == FourCC("sowt") ? data[i] | data[i + 1] << 8 : data[i] << 8 | data[i + 1]);
      samples.push_back(std::abs(v));
      peak = std::max(peak, std::abs(v));
    }
  }
  const double rate = sound.time_scale;
  const int loud = std::max(peak / 4, 256);
  const int64_t quiet_needed = int64_t(rate * 0.2);
  int64_t quiet = quiet_needed;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] >= loud) {
      if (quiet >= quiet_needed) out->beeps.push_back(sound.start + double(i) / rate);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return true;
}

// A chain's markers, read from one movie of it joined in a temporary folder, which
// goes again afterwards.
bool FindMarkersOfChain(const std::string& path, Markers* out, std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/capvox-check-XXXXXX";
  // mkdtemp puts the name it chose into `dir` itself, so the paths below must be built after it.
  if (!mkdtemp(dir.data())) return *error = std::string("cannot make a folder to join it in: ") + std::strerror(errno), false;
  const std::string joined = dir + "/joined.mov";
  CapvoxJoinReport r;
  const OSErr err = CapvoxJoinMovieFile(path.c_str(), joined.c_str(), 0, nullptr, nullptr, &r);
  bool ok = err == noErr;
  if (!ok) *error = std::string(kChained) + ", which cannot be joined: " + (*r.detail ? r.detail : "error " + std::to_string(err));
  else ok = FindMarkers(joined, out, error);
  // With an error code remove_all reports rather than throws, and a folder that cannot be removed
  // does not change the result.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok;
}

// The exit status tells whether a comparison could be made, not how good it was: offsets beyond a
// frame still return 0.
int Check(const std::string& path) {
  Markers m;
  std::string error;
  bool found = FindMarkers(path, &m, &error);
  if (!found && error == kChained) found = FindMarkersOfChain(path, &m, &error);
  if (!found) {
    std::fprintf(stderr, "capvox-capture: cannot check %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  if (m.flashes.empty() || m.beeps.empty()) {
    std::fprintf(stderr, "capvox-capture: %s has %zu flash%s and %zu beep%s; a check needs both\n", path.c_str(),
                 m.flashes.size(), m.flashes.size() == 1 ? "" : "es", m.beeps.size(), m.beeps.size() == 1 ? "" : "s");
    return 1;
  }
  // Each flash with the beep nearest it, if one is within half a second.
  double worst = 0;
  int paired = 0;
  std::printf("%-12s %s\n", "flash at", "sound minus picture");
  for (double flash : m.flashes) {
    // FindMarkers adds beeps in rising time, as this search needs. The nearest is either the first
    // at or after the flash or the one before it: for a flash at 2.000 with beeps at 1.990 and
    // 2.300, 0.300 gives way to -0.010, printed as -10.0 ms, the sound being early.
    auto it = std::lower_bound(m.beeps.begin(), m.beeps.end(), flash);
    double best = 1e9;
    if (it != m.beeps.end()) best = *it - flash;
    if (it != m.beeps.begin() && std::abs(*(it - 1) - flash) < std::abs(best)) best = *(it - 1) - flash;
    if (std::abs(best) > 0.5) {
      std::printf("%10.3f s  no beep within 0.5 s\n", flash);
      continue;
    }
    std::printf("%10.3f s  %+8.1f ms\n", flash, best * 1000);
    // Compares sizes but keeps the sign, so the summary still tells whether the sound was early or
    // late.
    worst = std::abs(best) > std::abs(worst) ? best : worst;
    ++paired;
  }
  if (!paired) {
    std::fprintf(stderr, "capvox-capture: no flash in %s has a beep within 0.5 s\n", path.c_str());
    return 1;
  }
  std::printf("worst offset %+.1f ms over %d marker%s", worst * 1000, paired, paired == 1 ? "" : "s");
  if (m.frame_seconds > 0)
    std::printf(" (%s one frame of %.1f ms)", std::abs(worst) <= m.frame_seconds ? "within" : "beyond",
                m.frame_seconds * 1000);
  std::printf("\n");
  return 0;
}

}  // namespace capture_sync
