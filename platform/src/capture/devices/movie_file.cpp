// A camera that plays a clip: a raw MJPEG stream (JPEG images back to back), the
// MJPEG video track of a .mov movie or an AVI file, or the H.264 track of a .mov or
// .mp4 movie. Its MJPEG frames are the file's JPEGs as they are stored, so a channel
// compressing to "jpeg" passes them on byte for byte; H.264 is decoded (avc_clip.h).
// The file is indexed once when the camera is made; a sample that runs past the
// end of the file ends the index there (said once in the device log), and the clip
// loops over the whole frames before it. A frame that cannot be read whole (the file
// shrank while it plays) or that has no frame header is a damaged frame, skipped
// alone; a frame of another size than the first goes on at its own size.
#include "capture/devices/movie_file.h"

#include "capture/devices/avc_clip.h"
#include "capture/devices/backend.h"
#include "capture/format/convert.h"
#include "capture/format/jpeg.h"
#include "movie/reader.h"
#include "bigendian.h"
#include "fd.h"

#include <platform/text.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace capvox::platform::capture {
namespace {

constexpr int kMaxSide = 4096;
// A JPEG of the largest side at the highest quality stays well within this.
constexpr uint32_t kMaxFrameBytes = uint32_t(kMaxSide) * kMaxSide * 4;

struct Sample {
  uint64_t offset;
  uint32_t size;
};

struct Index {
  std::vector<Sample> samples;
  int width = 0, height = 0;
  double fps = 0;          // 0: the file does not say
  bool truncated = false;  // the file ends inside a sample
  std::vector<uint8_t> avc_config;  // H.264: its 'avcC' payload; empty for MJPEG
};

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
bool tag(const uint8_t* p, const char (&t)[5]) { return std::memcmp(p, t, 4) == 0; }

// A read-only view of the whole file.
struct Mapping {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  ~Mapping() {
    if (data) munmap(const_cast<uint8_t*>(data), size);
  }
};

bool map_file(int fd, Mapping& m, std::string* error) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return *error = "not a regular file", false;
  if (st.st_size < 8) return *error = "too short for a clip", false;
  void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return *error = std::string("cannot map: ") + std::strerror(errno), false;
  m.data = static_cast<const uint8_t*>(p);
  m.size = uint64_t(st.st_size);
  return true;
}

bool index_mjpeg(const Mapping& m, Index& ix, std::string* error) {
  const uint8_t* d = m.data;
  uint64_t i = 0;
  while (i + 1 < m.size) {
    if (d[i] != 0xFF || d[i + 1] != 0xD8) {  // whatever lies between images is skipped
      ++i;
      continue;
    }
    size_t n = jpeg_extent(d + i, size_t(std::min<uint64_t>(m.size - i, UINT32_MAX)));
    if (!n) {
      // Cut short: up to the next image it is a bad frame; at the end of the file the
      // stream ends there.
      const uint8_t* next = nullptr;
      for (uint64_t j = i + 2; j + 1 < m.size && !next; ++j)
        if (d[j] == 0xFF && d[j + 1] == 0xD8) next = d + j;
      if (!next) {
        ix.truncated = true;
        break;
      }
      n = size_t(next - (d + i));
    }
    ix.samples.push_back({i, uint32_t(n)});
    i += n;
  }
  if (ix.samples.empty()) return *error = ix.truncated ? "the only JPEG is cut short" : "no JPEG image in it", false;
  return true;
}

// AVI: RIFF 'AVI ' with hdrl (stream headers) and movi (the chunks), and for files
// past 1 GB further RIFF 'AVIX' parts with a movi each.
bool index_avi(const Mapping& m, Index& ix, std::string* error) {
  const uint8_t* d = m.data;
  int stream = -1, streams = 0;
  uint32_t usPerFrame = 0, rate = 0, scale = 0;
  // Walks the chunks of [begin, end), into the lists that matter.
  // Lists nest a few deep in a real file; a deeper one is no AVI this reads.
  constexpr int kMaxDepth = 8;
  auto walk = [&](auto&& self, uint64_t begin, uint64_t end, bool inMovi, int depth) -> void {
    if (depth > kMaxDepth) return;
    for (uint64_t p = begin; p + 8 <= end;) {
      const uint8_t* c = d + p;
      uint64_t size = le32(c + 4);
      uint64_t body = p + 8, next = body + size + (size & 1);
      if (tag(c, "LIST") || tag(c, "RIFF")) {
        if (size < 4 || body + 4 > m.size) return;
        const uint8_t* kind = d + body;
        uint64_t stop = std::min<uint64_t>(body + size, m.size);
        if (tag(kind, "movi"))
          self(self, body + 4, stop, true, depth + 1);
        else if (tag(kind, "hdrl") || tag(kind, "strl") || tag(kind, "rec ") || tag(kind, "AVIX") ||
                 tag(kind, "AVI "))
          self(self, body + 4, stop, inMovi || tag(kind, "rec "), depth + 1);
      } else if (inMovi) {
        if (stream >= 0 && c[0] == '0' + stream / 10 && c[1] == '0' + stream % 10 && (c[2] == 'd') &&
            (c[3] == 'c' || c[3] == 'b')) {
          if (body + size > m.size || size > UINT32_MAX) {
            ix.truncated = true;
            return;
          }
          if (size) ix.samples.push_back({body, uint32_t(size)});  // empty: a dropped frame
        }
      } else if (tag(c, "avih") && size >= 40 && body + 40 <= m.size) {
        usPerFrame = le32(d + body);
        ix.width = int(le32(d + body + 32));
        ix.height = int(le32(d + body + 36));
      } else if (tag(c, "strh") && size >= 28 && body + 28 <= m.size) {
        if (tag(d + body, "vids") && stream < 0) {
          scale = le32(d + body + 20);
          rate = le32(d + body + 24);
          stream = -2 - streams;  // video; its compression is in the strf that follows
        }
        ++streams;
      } else if (tag(c, "strf") && stream <= -2 && size >= 20 && body + 20 <= m.size) {
        const uint8_t* compression = d + body + 16;
        if (tag(compression, "MJPG") || tag(compression, "mjpg") || tag(compression, "AVDJ")) {
          stream = -2 - stream;
          ix.width = int(le32(d + body + 4));
          ix.height = std::abs(int32_t(le32(d + body + 8)));
        } else {
          stream = -1;
        }
      }
      if (next <= p) return;
      p = next;
    }
  };
  walk(walk, 0, m.size, false, 0);
  if (stream < 0) return *error = "no MJPEG video stream in the AVI file", false;
  if (ix.samples.empty()) return *error = "the AVI file holds no video frames", false;
  if (rate && scale) ix.fps = double(rate) / scale;
  else if (usPerFrame) ix.fps = 1e6 / usPerFrame;
  return true;
}

// .mov and .mp4: the first video track the movie reader reads, its samples as its
// tables give them, up to the first that runs past the end of the file.
bool index_mov(int fd, const Mapping& m, Index& ix, std::string* error) {
  movie::Resource r;
  if (movie::read_resource(fd, &r, error) != noErr) return false;
  std::string unread;  // why the first video track that could not be read was not
  movie::TrackTables t;
  for (size_t i = 0; i < r.tracks.size(); ++i) {
    std::string why;
    const bool read = r.track(i, &t, &why);
    if (t.media != VideoMediaType) continue;
    if (read && t.description.size() < 36) why = "a video description cut short";
    if (!read || !why.empty()) {
      if (unread.empty()) unread = "its video track is damaged: " + why;
      continue;
    }
    const std::vector<uint8_t>& desc = t.description;
    const OSType codec = movie::format_of(desc);
    if (codec == FourCC("avc1") || codec == FourCC("avc3")) {
      ix.avc_config = movie::description_atom(desc, 86, FourCC("avcC"));
      if (ix.avc_config.empty()) return *error = "the movie's H.264 has no decoder configuration (avcC)", false;
    } else if (codec != FourCC("jpeg") && codec != FourCC("MJPG") && codec != FourCC("mjpg") &&
               codec != FourCC("dmb1") &&
               // MJPEG as .mp4 stores it: "mp4v" whose decoder is JPEG (object type 0x6C).
               !(codec == FourCC("mp4v") && movie::read_esds(movie::description_atom(desc, 86, FourCC("esds"))).object_type == 0x6C)) {
      return *error = "the movie's video is neither MJPEG nor H.264", false;
    }
    // A chain's movie names its media in other files (its segments): they are not here.
    if (!t.self_contained)
      return *error = "its video is in other files (the segments of a chain); play one segment, or the chain joined "
                      "into one movie", false;
    ix.width = int(be::get16(desc.data() + 32));
    ix.height = int(be::get16(desc.data() + 34));
    size_t whole = 0;
    while (whole < t.samples.size() && uint64_t(t.samples[whole].offset) + t.samples[whole].size <= m.size) ++whole;
    ix.truncated = whole < t.samples.size();
    ix.samples.resize(whole);
    for (size_t k = 0; k < whole; ++k) ix.samples[k] = {uint64_t(t.samples[k].offset), t.samples[k].size};
    if (ix.samples.empty()) return *error = "the movie's video track holds no frames", false;
    if (t.end_time > 0) ix.fps = double(t.time_scale) * double(t.samples.size()) / double(t.end_time);
    return true;
  }
  return *error = unread.empty() ? "no video track in the movie" : unread, false;
}

class MovieCamera final : public VideoSource {
 public:
  MovieCamera(std::string path, std::string name, Index ix, const MovieCameraOptions& o,
              std::unique_ptr<AvcClipDecoder> avc)
      : path_(std::move(path)), name_(std::move(name)), ix_(std::move(ix)), options_(o), avc_(std::move(avc)) {}
  ~MovieCamera() override { close_file(); }

  std::string name() const override { return name_; }
  int32_t flags() const override { return 0; }
  std::vector<std::string> inputs() const override { return {"Movie"}; }
  int input() const override { return 0; }
  OSErr select_input(int index) override { return index == 0 ? noErr : paramErr; }

  std::vector<VideoFormat> formats() const override { return {format()}; }
  VideoFormat format() const override { return {ix_.width, ix_.height, ix_.fps > 0 ? ix_.fps : 30.0}; }
  // A file has no image controls.
  ImageControls controls() const override { return {}; }
  ImageControls defaults() const override { return {}; }
  OSErr set_controls(const ImageControls&) override { return digiUnimpErr; }
  void set_defaults(const ImageControls&) override {}
  OSErr control_status(uint16_t ImageControls::*) const override { return digiUnimpErr; }
  OSErr gamma_status() const override { return digiUnimpErr; }

  bool frame_ready(int64_t) override { return true; }
  OSErr read_frame(int64_t index, std::vector<uint8_t>& argb) override {
    RawFrame f;
    if (OSErr e = read_raw(index, f)) return e;
    const uint8_t* px;
    int row;
    if (f.width != ix_.width || f.height != ix_.height) return codecBadDataErr;  // not in the device's format
    if (OSErr e = frame_to_argb(f, scratch_, &px, &row)) return e;
    argb.assign(px, px + size_t(f.width) * f.height * 4);
    return noErr;
  }
  OSErr read_raw(int64_t index, RawFrame& out) override {
    if (index < 1) return paramErr;
    read_in_run_ = std::max(read_in_run_, index);
    uint64_t i = uint64_t(origin_ + index - 1), n = ix_.samples.size();
    if (i >= n) {
      if (!options_.loop) return eofErr;
      i %= n;
    }
    bool opened = fd_ < 0;
    if (opened && open_file()) return ioErr;
    if (avc_) {
      auto read = [&](uint64_t k, std::vector<uint8_t>& bytes) -> OSErr {
        const Sample& s = ix_.samples[k];
        bytes.resize(s.size);
        const ssize_t got = pread(fd_, bytes.data(), s.size, off_t(s.offset));
        return got == ssize_t(s.size) ? OSErr(noErr) : got < 0 ? OSErr(ioErr) : OSErr(codecBadDataErr);
      };
      const OSErr e = avc_->frame(i, n, read, out);
      if (opened) close_file();
      return e;
    }
    const Sample& s = ix_.samples[i];
    buffer_.resize(s.size);
    ssize_t got = pread(fd_, buffer_.data(), s.size, off_t(s.offset));
    if (opened) close_file();
    if (got != ssize_t(s.size)) {
      if (got < 0) return ioErr;
      if (!shrunk_) device_log(path_ + ": the file is shorter than when it was opened; frames past its end are skipped");
      shrunk_ = true;
      return codecBadDataErr;
    }
    int width = 0, height = 0;
    if (!jpeg_frame_size(buffer_.data(), buffer_.size(), &width, &height) || width > kMaxSide || height > kMaxSide)
      return codecBadDataErr;
    out = RawFrame{FourCC("jpeg"), 0, buffer_.data(), buffer_.size(), width, height, 0, -1};
    return noErr;
  }

  bool live() const override { return !options_.paced; }
  bool own_rate() const override { return true; }
  std::string mode() const override {
    char b[64];
    const VideoFormat f = format();
    std::snprintf(b, sizeof b, "MJPG %dx%d at %g fps", f.width, f.height, std::round(f.fps * 100) / 100);
    return b;
  }
  int queue_depth() const override { return options_.paced ? 4 : 1; }
  OSErr poll_frame(RawFrame& out, bool& got) override {
    got = false;
    if (OSErr e = read_raw(++played_, out)) return e;
    got = true;
    return noErr;
  }
  OSErr start() override {
    if (users_++ == 0) {
      played_ = 0;
      read_in_run_ = 0;
      if (open_file()) {
        users_ = 0;
        return fnfErr;
      }
    }
    return noErr;
  }
  // A camera goes on between runs: a looping clip's next run (preview to record and
  // back) begins where this one stopped, not at its first frame again.
  void stop() override {
    if (users_ > 0 && --users_ == 0) {
      if (options_.loop && !ix_.samples.empty())
        origin_ = int64_t((uint64_t(origin_) + uint64_t(read_in_run_)) % ix_.samples.size());
      read_in_run_ = 0;
      close_file();
    }
  }

 private:
  int open_file() {
    fd_ = Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    return fd_ < 0 ? -1 : 0;
  }
  void close_file() { fd_.reset(); }

  std::string path_, name_;
  Index ix_;
  MovieCameraOptions options_;
  Fd fd_;
  int users_ = 0;
  int64_t played_ = 0;
  int64_t origin_ = 0;       // the sample the next run's first frame is
  int64_t read_in_run_ = 0;  // frames of this run read so far
  bool shrunk_ = false;  // said so
  std::vector<uint8_t> buffer_, scratch_;
  std::unique_ptr<AvcClipDecoder> avc_;
};

}  // namespace

std::shared_ptr<VideoSource> make_movie_camera(const std::string& path, const MovieCameraOptions& options,
                                               std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  // A FIFO would block the open until a writer came, and a device node may act on
  // being opened: only regular files are opened at all. O_NONBLOCK covers a FIFO put
  // in its place since.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return nullptr;
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  Index ix;
  bool ok;
  {
    Mapping m;
    ok = map_file(fd, m, error);
    if (ok) {
      const uint8_t* d = m.data;
      if (tag(d, "RIFF") && m.size >= 12 && tag(d + 8, "AVI "))
        ok = index_avi(m, ix, error);
      else if (tag(d + 4, "ftyp") || tag(d + 4, "moov") || tag(d + 4, "mdat") || tag(d + 4, "wide") ||
               tag(d + 4, "free") || tag(d + 4, "skip"))
        ok = index_mov(fd, m, ix, error);
      else if (d[0] == 0xFF && d[1] == 0xD8)
        ok = index_mjpeg(m, ix, error);
      else
        ok = (*error = "neither a movie, an AVI file nor an MJPEG stream", false);
      if (ok && ix.avc_config.empty() && (ix.width <= 0 || ix.height <= 0)) {
        const Sample& s = ix.samples.front();
        ok = jpeg_frame_size(d + s.offset, s.size, &ix.width, &ix.height) ||
             (*error = "the first frame is not a JPEG image", false);
      }
    }
  }
  fd.reset();
  if (ok && (ix.width > kMaxSide || ix.height > kMaxSide)) ok = (*error = "frames larger than 4096 pixels", false);
  // Whatever the container, one test and one message for a frame too big to be one.
  for (size_t i = 0; ok && i < ix.samples.size(); ++i)
    if (ix.samples[i].size > kMaxFrameBytes)
      ok = (*error = "frame " + std::to_string(i + 1) + " holds " + std::to_string(ix.samples[i].size) +
                     " bytes, more than a JPEG of 4096 by 4096 pixels takes",
            false);
  if (!ok) {
    *error = path + ": " + *error;
    return nullptr;
  }
  std::unique_ptr<AvcClipDecoder> avc;
  if (ok && !ix.avc_config.empty() && !(avc = AvcClipDecoder::open(ix.avc_config, error))) ok = false;
  if (ok && !ix.avc_config.empty() && (ix.width <= 0 || ix.height <= 0)) ok = (*error = "the movie gives no frame size", false);
  if (!ok) {
    *error = path + ": " + *error;
    return nullptr;
  }
  if (ix.truncated)
    device_log(path + ": its last frame is cut short; the clip plays the " + std::to_string(ix.samples.size()) +
               " whole frames before it");
  if (options.fps > 0) ix.fps = options.fps;
  if (!(ix.fps >= 0.1 && ix.fps <= 1000)) ix.fps = 0;  // a rate no clip has: the default
  // Device names are 63 Mac Roman characters: the file's name as far as they hold it,
  // a '?' for a character Mac Roman lacks, so that the name the device lists show is
  // the name that selects it.
  const std::string base = text::utf8_to_mac_roman_lossy(path.substr(path.find_last_of('/') + 1));
  std::string name;
  for (int k = 1;; ++k) {
    const std::string suffix = k == 1 ? std::string() : " (" + std::to_string(k) + ")";
    name = text::mac_roman_to_utf8(base.substr(0, 63 - suffix.size()) + suffix);
    if (!options.taken || !options.taken(name)) break;
  }
  return std::make_shared<MovieCamera>(path, name, std::move(ix), options, std::move(avc));
}

}  // namespace capvox::platform::capture
