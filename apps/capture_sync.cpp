// Finds sync markers in a movie: flashes in its video (a frame far brighter than the
// one before) and beeps in its sound (a sound after a quiet stretch), and pairs them.
// The synthetic devices' "Sync marker" inputs make exact ones; a flash and a clap in
// front of a real camera and microphone make approximate ones.
#include "capture_sync.h"

#include "capture_decode.h"

#include <platform/movies.h>

#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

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

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

constexpr char kChained[] = "its media are in segment files";

class File {
 public:
  explicit File(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Read(uint64_t at, size_t n, std::vector<uint8_t>* out) const {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = pread(fd_, out->data() + got, n - got, off_t(at + got));
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  uint64_t Size() const {
    off_t e = lseek(fd_, 0, SEEK_END);
    return e < 0 ? 0 : uint64_t(e);
  }

 private:
  int fd_;
};

// An atom's payload within a buffer: [begin, end).
struct Span {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  explicit operator bool() const { return begin != nullptr; }
};

// The first child atom of `type` inside `in`.
Span Child(Span in, uint32_t type) {
  const uint8_t* p = in.begin;
  while (p && in.end - p >= 8) {
    uint64_t size = Be32(p);
    size_t header = 8;
    if (size == 1) {
      if (in.end - p < 16) break;
      size = Be64(p + 8);
      header = 16;
    } else if (size == 0) {
      size = uint64_t(in.end - p);
    }
    if (size < header || size > uint64_t(in.end - p)) break;
    if (Be32(p + 4) == type) return {p + header, p + size};
    p += size;
  }
  return {};
}

Span Path(Span in, std::initializer_list<const char*> path) {
  for (const char* t : path) {
    in = Child(in, Be32(reinterpret_cast<const uint8_t*>(t)));
    if (!in) break;
  }
  return in;
}

struct Track {
  uint32_t handler = 0;
  uint32_t codec = 0;
  uint32_t time_scale = 0;
  double start = 0;  // movie time of its first sample, in seconds
  int channels = 0, sample_bits = 0;
  bool little_endian = false;
  int width = 0, height = 0;
  std::vector<uint8_t> config;  // H.264's and AAC's decoder configuration
  struct Sample {
    uint64_t offset;
    uint32_t size;
    int64_t time;     // media time
    uint32_t frames;  // sound frames in it (1 for video)
  };
  std::vector<Sample> samples;
};

bool ReadTrack(Span trak, uint32_t movie_scale, Track* t, std::string* error) {
  Span hdlr = Path(trak, {"mdia", "hdlr"});
  Span mdhd = Path(trak, {"mdia", "mdhd"});
  Span stbl = Path(trak, {"mdia", "minf", "stbl"});
  if (!hdlr || hdlr.end - hdlr.begin < 12 || !mdhd || mdhd.end - mdhd.begin < 24 || !stbl)
    return *error = "a track without its header or sample table", false;
  t->handler = Be32(hdlr.begin + 8);
  if (Span tkhd = Child(trak, FourCC("tkhd")); tkhd && tkhd.end - tkhd.begin >= 84 && tkhd.begin[0] == 0)
    t->width = int(Be32(tkhd.begin + 76) >> 16), t->height = int(Be32(tkhd.begin + 80) >> 16);
  t->time_scale = mdhd.begin[0] == 1 ? Be32(mdhd.begin + 20) : Be32(mdhd.begin + 12);
  if (!t->time_scale) return *error = "a track with a time scale of 0", false;

  // Media in another file (a segment of a chain) are read from a joined copy.
  Span dref = Path(trak, {"mdia", "minf", "dinf", "dref"});
  if (dref && dref.end - dref.begin >= 20 && !(Be32(dref.begin + 8 + 8) & 1)) return *error = kChained, false;

  // Where the media begin on the movie's timeline: empty edits, less a media start.
  if (Span elst = Path(trak, {"edts", "elst"}); elst && elst.end - elst.begin >= 8) {
    const bool wide = elst.begin[0] == 1;
    const size_t entry = wide ? 20 : 12;
    uint32_t n = Be32(elst.begin + 4);
    const uint8_t* e = elst.begin + 8;
    for (uint32_t i = 0; i < n && elst.end - e >= ptrdiff_t(entry); ++i, e += entry) {
      uint64_t dur = wide ? Be64(e) : Be32(e);
      int64_t media = wide ? int64_t(Be64(e + 8)) : int64_t(int32_t(Be32(e + 4)));
      if (media == -1) {
        t->start += double(dur) / movie_scale;
        continue;
      }
      t->start -= double(media) / t->time_scale;
      break;
    }
  }

  Span stsd = Child(stbl, FourCC("stsd")), stts = Child(stbl, FourCC("stts")), stsc = Child(stbl, FourCC("stsc"));
  Span stsz = Child(stbl, FourCC("stsz")), stco = Child(stbl, FourCC("stco"));
  bool wide = false;
  if (!stco) stco = Child(stbl, FourCC("co64")), wide = true;
  if (!stsd || stsd.end - stsd.begin < 16 || !stts || !stsc || !stsz || !stco)
    return *error = "an incomplete sample table", false;
  const uint8_t* desc = stsd.begin + 8;
  t->codec = Be32(desc + 4);
  if (t->codec == FourCC("avc1") || t->codec == FourCC("mp4a"))
    t->config = capture_decode::DescriptionConfig(desc, std::min<size_t>(Be32(desc), size_t(stsd.end - desc)),
                                                  t->codec == FourCC("avc1") ? 86 : 36,
                                                  t->codec == FourCC("avc1") ? FourCC("avcC") : FourCC("esds"));
  if (t->handler == FourCC("soun")) {
    if (stsd.end - desc < 36) return *error = "a sound description cut short", false;
    t->channels = Be16(desc + 24);
    t->sample_bits = Be16(desc + 26);
    t->little_endian = t->codec == FourCC("sowt");
  }

  // Chunks: their offsets, and how many samples each holds (stsc runs).
  uint32_t chunks = Be32(stco.begin + 4);
  if (uint64_t(stco.end - stco.begin) < 8 + uint64_t(chunks) * (wide ? 8 : 4))
    return *error = "a chunk table cut short", false;
  uint32_t runs = Be32(stsc.begin + 4);
  if (uint64_t(stsc.end - stsc.begin) < 8 + uint64_t(runs) * 12) return *error = "a chunk map cut short", false;
  uint32_t fixed = Be32(stsz.begin + 4), count = Be32(stsz.begin + 8);
  if (!fixed && uint64_t(stsz.end - stsz.begin) < 12 + uint64_t(count) * 4)
    return *error = "a size table cut short", false;
  // Times: stts runs of (count, delta).
  std::vector<std::pair<uint32_t, uint32_t>> deltas;
  for (uint32_t i = 0, n = Be32(stts.begin + 4); i < n && stts.end - stts.begin >= ptrdiff_t(16 + i * 8); ++i)
    deltas.emplace_back(Be32(stts.begin + 8 + i * 8), Be32(stts.begin + 12 + i * 8));

  size_t run = 0, delta_run = 0;
  uint32_t in_delta = 0, sample = 0;
  int64_t time = 0;
  const bool sound = t->handler == FourCC("soun");
  for (uint32_t c = 0; c < chunks && sample < count; ++c) {
    while (run + 1 < runs && Be32(stsc.begin + 8 + (run + 1) * 12) <= c + 1) ++run;
    uint32_t per = Be32(stsc.begin + 8 + run * 12 + 4);
    uint64_t at = wide ? Be64(stco.begin + 8 + c * 8) : Be32(stco.begin + 8 + c * 4);
    if (sound && fixed) {
      // One sample a sound frame: the chunk is one block.
      uint32_t n = std::min(per, count - sample);
      t->samples.push_back({at, n * fixed, time, n});
      time += n;
      sample += n;
      continue;
    }
    for (uint32_t k = 0; k < per && sample < count; ++k, ++sample) {
      uint32_t size = fixed ? fixed : Be32(stsz.begin + 12 + sample * 4);
      t->samples.push_back({at, size, time, 1});
      at += size;
      while (delta_run < deltas.size() && in_delta >= deltas[delta_run].first) ++delta_run, in_delta = 0;
      time += delta_run < deltas.size() ? deltas[delta_run].second : 0;
      ++in_delta;
    }
  }
  return true;
}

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
  File f(path);
  if (!f.ok()) return *error = std::string("cannot open it: ") + std::strerror(errno), false;
  // The movie resource, found among the top-level atoms.
  std::vector<uint8_t> moov, head;
  const uint64_t size = f.Size();
  for (uint64_t at = 0; at + 8 <= size;) {
    if (!f.Read(at, 16 <= size - at ? 16 : 8, &head)) break;
    uint64_t len = Be32(head.data());
    if (len == 1 && head.size() == 16) len = Be64(head.data() + 8);
    if (len == 0) len = size - at;
    if (len < 8 || len > size - at) break;
    if (Be32(head.data() + 4) == FourCC("moov")) {
      if (len > (256u << 20) || !f.Read(at, size_t(len), &moov)) return *error = "its movie resource is unreadable", false;
      break;
    }
    at += len;
  }
  if (moov.empty()) return *error = "it holds no movie resource (moov)", false;
  Span root{moov.data() + 8, moov.data() + moov.size()};
  Span mvhd = Child(root, FourCC("mvhd"));
  uint32_t movie_scale = mvhd && mvhd.end - mvhd.begin >= 20 ? Be32(mvhd.begin + (mvhd.begin[0] == 1 ? 20 : 12)) : 600;
  if (!movie_scale) movie_scale = 600;

  Track video, sound;
  for (const uint8_t* p = root.begin; root.end - p >= 8;) {
    Span rest{p, root.end};
    Span trak = Child(rest, FourCC("trak"));
    if (!trak) break;
    Track t;
    std::string why;
    if (!ReadTrack(trak, movie_scale, &t, &why)) return *error = why, false;
    if (t.handler == FourCC("vide") && video.samples.empty()) video = std::move(t);
    else if (t.handler == FourCC("soun") && sound.samples.empty()) sound = std::move(t);
    p = trak.end;
  }
  if (video.samples.empty()) return *error = "it has no video track", false;
  if (sound.samples.empty()) return *error = "it has no sound track", false;

  // Flashes: a frame at least 40 levels brighter than the one before, and above the
  // middle of the darkest and brightest frames.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  std::vector<uint8_t> data, pixels;
  std::vector<std::pair<double, double>> lumas;  // time, luma
  double lo = 255, hi = 0;
  std::unique_ptr<capture_decode::Decoder> avc;
  if (video.codec == FourCC("avc1") && !(avc = capture_decode::Decoder::Open(true, video.config)))
    return *error = "its H.264 video has no decoder configuration that decodes", false;
  for (const auto& s : video.samples) {
    if (!f.Read(s.offset, s.size, &data)) return *error = "a video frame lies beyond the end of the file", false;
    double y = avc ? avc->Luma(data) : Luma(tj.get(), video.codec, data, video.width, video.height, pixels);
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
  if (sound.codec == FourCC("mp4a")) {
    auto aac = capture_decode::Decoder::Open(false, sound.config);
    if (!aac) return *error = "its AAC sound has no decoder configuration that decodes", false;
    for (const auto& s : sound.samples) {
      if (!f.Read(s.offset, s.size, &data)) return *error = "sound lies beyond the end of the file", false;
      if (!aac->Sound(data, &samples)) return *error = "its AAC sound does not decode", false;
    }
    for (int v : samples) peak = std::max(peak, v);
  } else if (sound.sample_bits != 8 && sound.sample_bits != 16) {
    return *error = "its sound is not 8- or 16-bit PCM or AAC", false;
  }
  const int channels = std::max(1, sound.channels), bytes = sound.sample_bits / 8;
  for (const auto& s : sound.codec == FourCC("mp4a") ? std::vector<Track::Sample>{} : sound.samples) {
    if (!f.Read(s.offset, s.size, &data)) return *error = "sound lies beyond the end of the file", false;
    const size_t frame = size_t(channels) * bytes;
    for (size_t i = 0; i + frame <= data.size(); i += frame) {
      int v;
      if (bytes == 1) v = sound.codec == FourCC("raw ") ? (int(data[i]) - 128) << 8 : int(int8_t(data[i])) << 8;
      else v = int16_t(sound.little_endian ? data[i] | data[i + 1] << 8 : data[i] << 8 | data[i + 1]);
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
  if (!mkdtemp(dir.data())) return *error = std::string("cannot make a folder to join it in: ") + std::strerror(errno), false;
  const std::string joined = dir + "/joined.mov";
  CapvoxJoinReport r;
  const OSErr err = CapvoxJoinMovieFile(path.c_str(), joined.c_str(), 0, nullptr, nullptr, &r);
  bool ok = err == noErr;
  if (!ok) *error = std::string(kChained) + ", which cannot be joined: " + (*r.detail ? r.detail : "error " + std::to_string(err));
  else ok = FindMarkers(joined, out, error);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok;
}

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
    auto it = std::lower_bound(m.beeps.begin(), m.beeps.end(), flash);
    double best = 1e9;
    if (it != m.beeps.end()) best = *it - flash;
    if (it != m.beeps.begin() && std::abs(*(it - 1) - flash) < std::abs(best)) best = *(it - 1) - flash;
    if (std::abs(best) > 0.5) {
      std::printf("%10.3f s  no beep within 0.5 s\n", flash);
      continue;
    }
    std::printf("%10.3f s  %+8.1f ms\n", flash, best * 1000);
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
