// A chain joined into one movie: the samples of every segment copied as they are (no
// decoding) into a new file, in the order they were recorded, with one video and one
// sound track timed as the chain was. The new movie is written under a temporary
// name in its folder and renamed into place once whole, so that a failure leaves
// nothing half written and an existing file is never touched unless asked.
#include "movie/builder.h"
#include "movie/atoms.h"
#include "movie/file_io.h"
#include "movie/reader.h"

#include "fd.h"
#include "trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace capvox::platform::movie {
namespace {

struct Source {
  Fd fd;
  int64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Failure {
  OSErr err;
  std::string detail;
};

// Asked between pieces of the copy.
struct Stop {
  Boolean (*ask)(void*);
  void* refcon;
  bool operator()() const { return ask && ask(refcon); }
};
// A piece: the copy answers a stop within this many bytes.
constexpr int64_t kPiece = int64_t(64) << 20;

bool earlier(const Track* a, const Track* b) {
  return __int128(a->samples.front().time) * b->info.time_scale < __int128(b->samples.front().time) * a->info.time_scale;
}

// Tracks of one medium, in the order of their starts, made one track. Their samples
// keep their times, converted to the first track's scale; each starts after the one
// before, so a frame rounded onto its predecessor moves on by one unit.
bool merge(const std::vector<const Track*>& parts, Track* out, Failure* f, const char* medium) {
  out->info = parts.front()->info;
  out->info.file = 0;
  const bool sound = out->info.media == SoundMediaType;
  for (const Track* t : parts) {
    if (t->info.description != out->info.description) {
      *f = {paramErr, std::string("its ") + medium + " changes format from one segment to the next"};
      return false;
    }
    if (sound && t->info.time_scale != out->info.time_scale) {
      *f = {paramErr, "its sound changes rate from one segment to the next"};
      return false;
    }
    if (!out->samples.empty() &&
        to_movie(t->samples.front().time, t->info.time_scale) < to_movie(out->samples.back().time, out->info.time_scale)) {
      *f = {paramErr, std::string("its ") + medium + " tracks overlap in time: it is not one recording's chain"};
      return false;
    }
    for (Sample s : t->samples) {
      s.time = int64_t(__int128(s.time) * out->info.time_scale / t->info.time_scale);
      if (!out->samples.empty()) {
        const Sample& last = out->samples.back();
        s.time = std::max(s.time, last.time + (sound ? int64_t(last.frames) : 1));
      }
      out->samples.push_back(s);
    }
    out->info.frame_duration = t->info.frame_duration;
  }
  return true;
}

// Copies [from, from + n) of `in` to `at` in `out`, in the kernel where it can.
OSErr copy_range(int in, int64_t from, int out, int64_t at, int64_t n, std::vector<uint8_t>& buffer,
                 const Stop& stop) {
  while (n > 0) {
    if (stop()) return userCanceledErr;
    loff_t src = from, dst = at;
    ssize_t r = copy_file_range(in, &src, out, &dst, size_t(std::min<int64_t>(n, kPiece)), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF))
      break;
    if (r < 0) return file_error(errno);
    if (r == 0) return ioErr;  // the source ended early: it changed while it was read
    from += r, at += r, n -= r;
  }
  buffer.resize(1 << 20);
  for (int64_t piece = 0; n > 0; piece += int64_t(buffer.size())) {
    if (piece >= kPiece) {
      if (stop()) return userCanceledErr;
      piece = 0;
    }
    ssize_t r = pread(in, buffer.data(), size_t(std::min<int64_t>(n, int64_t(buffer.size()))), from);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r < 0 ? file_error(errno) : OSErr(ioErr);
    if (OSErr e = write_all(out, buffer.data(), size_t(r), at)) return e;
    from += r, at += r, n -= r;
  }
  return noErr;
}

bool rename_into_place(const std::string& tmp, const std::string& out, bool replace) {
  int r = replace ? rename(tmp.c_str(), out.c_str())
                  : renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE);
  // File systems that cannot rename without replacing (9p): a link refuses a name too.
  if (r != 0 && !replace && errno == EINVAL && (r = link(tmp.c_str(), out.c_str())) == 0) unlink(tmp.c_str());
  return r == 0;
}

OSErr join(const std::string& moviePath, const std::string& outPath, bool replace, const Stop& stop, int64_t* video,
           int64_t* sound, Failure* f) {
  Model in;
  std::string why;
  if (OSErr e = read_movie(moviePath, &in, &why)) {
    *f = {e, e == codecBadDataErr ? why : ""};
    return e;
  }
  std::vector<const Track*> parts[2];
  bool chained = false;
  for (const Track& t : in.tracks)
    if (!t.samples.empty()) {
      parts[t.info.media == SoundMediaType].push_back(&t);
      chained |= t.info.file != 0;
    }
  if (parts[0].empty() && parts[1].empty()) return (*f = {codecBadDataErr, "it holds no video or sound"}).err;
  if (!chained) return (*f = {joinNotAChainErr, ""}).err;

  // Every file of the chain there, and every sample within its file.
  std::vector<Source> sources(in.files.size());
  for (size_t i = 0; i < in.files.size(); ++i) {
    Source& s = sources[i];
    s.fd = Fd(open(in.files[i].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st{};
    if (s.fd < 0) return (*f = {errno == ENOENT ? OSErr(fnfErr) : file_error(errno), in.files[i]}).err;
    if (fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode))
      return (*f = {codecBadDataErr, in.files[i] + " is not a regular file"}).err;
    s.size = st.st_size, s.dev = st.st_dev, s.ino = st.st_ino;
  }
  for (const Track& t : in.tracks)
    for (const Sample& s : t.samples)
      if (s.offset < 0 || s.offset + int64_t(s.size) > sources[t.info.file].size)
        return (*f = {codecBadDataErr, in.files[t.info.file] + " ends before the media its movie names"}).err;

  struct stat st{};
  if (stat(outPath.c_str(), &st) == 0) {
    for (const Source& s : sources)
      if (s.dev == st.st_dev && s.ino == st.st_ino) return (*f = {paramErr, "it is a file of the chain"}).err;
    if (S_ISDIR(st.st_mode)) return (*f = {paramErr, "it is a folder"}).err;
    if (!replace) return (*f = {dupFNErr, ""}).err;
  }

  Model out;
  out.movie_path = outPath;
  out.files = {outPath};
  const char* medium[2] = {"video", "sound"};
  for (int k = 0; k < 2; ++k) {
    if (parts[k].empty()) continue;
    std::sort(parts[k].begin(), parts[k].end(), earlier);
    out.tracks.emplace_back();
    if (!merge(parts[k], &out.tracks.back(), f, medium[k])) return f->err;
  }

  // The samples in the order they were recorded, both media interleaved.
  struct Piece {
    double seconds;
    uint32_t file;
    size_t track, sample;
  };
  std::vector<Piece> order;
  for (size_t k = 0; k < out.tracks.size(); ++k) {
    const Track& t = out.tracks[k];
    size_t i = 0;
    for (const Track* part : parts[t.info.media == SoundMediaType])
      for (size_t n = 0; n < part->samples.size(); ++n, ++i)
        order.push_back({double(t.samples[i].time) / t.info.time_scale, part->info.file, k, i});
  }
  std::stable_sort(order.begin(), order.end(), [](const Piece& a, const Piece& b) { return a.seconds < b.seconds; });

  const std::string dir = dir_of(outPath);
  std::string tmp = dir + "/.capvox-join-XXXXXX";
  Fd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (fd < 0) return (*f = {file_error(errno), dir}).err;
  OSErr err = noErr;
  {
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) err = file_error(errno);
  }
  uint8_t header[kMediaStart];
  file_header(header, 16);
  if (!err) err = write_all(fd, header, sizeof header, 0);
  int64_t end = kMediaStart;
  std::vector<uint8_t> buffer;
  // Runs of samples that lie one after another in one file go in one copy.
  for (size_t i = 0; !err && i < order.size();) {
    Sample& first = out.tracks[order[i].track].samples[order[i].sample];
    const uint32_t file = order[i].file;
    const int64_t from = first.offset;
    int64_t length = 0;
    size_t j = i;
    for (; j < order.size() && order[j].file == file; ++j) {
      Sample& s = out.tracks[order[j].track].samples[order[j].sample];
      if (s.offset != from + length) break;
      s.offset = end + length;
      length += s.size;
    }
    err = copy_range(sources[file].fd, from, fd, end, length, buffer, stop);
    end += length;
    i = j;
  }
  if (!err) {
    uint8_t size[8];
    mdat_size(size, end);
    err = write_all(fd, size, 8, kMdatSizeAt);
  }
  if (!err) {
    const std::vector<uint8_t> moov = build_movie_resource(out);
    err = write_all(fd, moov.data(), moov.size(), end);
  }
  if (!err && fsync(fd) != 0) err = file_error(errno);
  fd.reset();
  if (!err && !rename_into_place(tmp, outPath, replace)) {
    err = errno == EEXIST ? OSErr(dupFNErr) : file_error(errno);
  }
  if (err) {
    unlink(tmp.c_str());
    return (*f = {err, ""}).err;
  }
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) fsync(d), close(d);
  for (const Track& t : out.tracks)
    for (const Sample& s : t.samples) (t.info.media == VideoMediaType ? *video : *sound) += s.frames;
  return noErr;
}

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + p : p;
}

}  // namespace
}  // namespace capvox::platform::movie

using namespace capvox::platform;
using namespace capvox::platform::movie;

extern "C" OSErr CapvoxJoinMovieFile(const char* moviePath, const char* outPath, int32_t flags,
                                     Boolean (*stop)(void* refcon), void* refcon, CapvoxJoinReport* report) {
  PLATFORM_ENTER(OSErr, "CapvoxJoinMovieFile", v(moviePath), v(outPath), v(flags), v(refcon), v(report));
  int64_t video = 0, sound = 0;
  if (report) *report = CapvoxJoinReport{};
  if (!moviePath || !*moviePath || !outPath || !*outPath || (flags & ~capvoxJoinReplace)) return paramErr;
  Failure f{noErr, ""};
  const OSErr e = join(absolute(moviePath), absolute(outPath), flags & capvoxJoinReplace, Stop{stop, refcon}, &video,
                       &sound, &f);
  if (!report) return e;
  if (e) {
    std::snprintf(report->detail, sizeof report->detail, "%s", f.detail.c_str());
  } else {
    report->videoFrames = video;
    report->soundFrames = sound;
  }
  return e;
}
