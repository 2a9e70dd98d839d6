// Repair of a recording cut off: the journal says where every sample flushed before
// the cut lies; samples whose bytes are all on disk are kept, each file's "mdat"
// grows to the whole file, and a new movie resource goes at the end of the movie file.
#include "movie/atoms.h"
#include "movie/builder.h"
#include "movie/file_io.h"
#include "movie/journal.h"
#include "movie/model.h"

#include "trace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>

namespace capvox::platform::movie {
namespace {

constexpr size_t kMaxJournal = size_t(1) << 30;
constexpr size_t kMaxDescription = 4096;

struct RepairFile {
  std::string path;
  int fd = -1;
  int64_t size = 0;
  bool usable = false;
};

bool plain_name(const std::string& n) {
  return !n.empty() && n.size() <= 255 && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

// Reads the journal while holding its lock, which is kept in *lockFd until the repair
// is done: a recorder still writing holds it, and a second repair waits for none.
bool read_journal(const std::string& path, std::vector<uint8_t>* out, OSErr* err, int* lockFd) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *err = errno == ENOENT ? OSErr(fnfErr) : file_error(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    *err = fBsyErr;
    return false;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxJournal) {
    close(fd);
    *err = codecBadDataErr;
    return false;
  }
  out->resize(size_t(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = pread(fd, out->data() + done, out->size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  *lockFd = fd;
  out->resize(done);
  return true;
}

bool valid_description(const std::vector<uint8_t>& d, OSType media) {
  if (d.size() < 16 || d.size() > kMaxDescription) return false;
  Reader r(d.data(), d.size());
  if (r.u32() != d.size()) return false;
  OSType format = r.u32();
  if (media == VideoMediaType) return d.size() >= 86 && format != 0;
  return d.size() >= 36 && (format == Tag("sowt") || format == Tag("twos"));
}

// Parses the journal into `m` (files named, tracks, samples), skipping each record
// that is torn, fails its check or does not follow from those before it.
void parse(const std::vector<uint8_t>& j, const std::string& dir, Model* m, std::vector<bool>* plain) {
  journal::RecordReader records(j.data(), j.size());
  journal::Record rec;
  while (records.next(&rec)) {
    if (rec.type == journal::File) {
      uint32_t index;
      std::string name;
      if (!journal::decode_file(rec, &index, &name) || index != m->files.size()) continue;
      bool ok = plain_name(name);
      m->files.push_back(ok ? dir + "/" + name : std::string());
      plain->push_back(ok);
    } else if (rec.type == journal::TrackRecord) {
      uint32_t index;
      Track t;
      if (!journal::decode_track(rec, &index, &t.info) || index != m->tracks.size()) continue;
      if (t.info.file >= m->files.size()) continue;
      if (t.info.media != VideoMediaType && t.info.media != SoundMediaType) continue;
      if (t.info.time_scale <= 0 || t.info.time_scale > 1000000 || t.info.width < 0 || t.info.width > 65535 ||
          t.info.height < 0 || t.info.height > 65535)
        continue;
      if (!valid_description(t.info.description, t.info.media)) continue;
      m->tracks.push_back(std::move(t));
    } else if (rec.type == journal::Samples) {
      uint32_t track;
      Sample s{};
      if (!journal::decode_sample(rec, &track, &s) || track >= m->tracks.size()) continue;
      Track& t = m->tracks[track];
      bool video = t.info.media == VideoMediaType;
      if (s.size == 0 || s.frames == 0 || (video && s.frames != 1) || s.offset < kMediaStart ||
          s.offset > INT64_MAX / 2 || s.time < 0 || s.time > INT64_MAX / 4)
        continue;
      if (!t.samples.empty()) {
        const Sample& last = t.samples.back();
        if (s.time < last.time + (video ? 1 : int64_t(last.frames))) continue;
      }
      t.samples.push_back(s);
    } else {
      continue;
    }
  }
}

}  // namespace
}  // namespace capvox::platform::movie

using namespace capvox::platform;
using namespace capvox::platform::movie;

extern "C" OSErr CapvoxJournalPath(const char* moviePath, char* journalPath, size_t capacity) {
  PLATFORM_ENTER(OSErr, "CapvoxJournalPath", v(moviePath), v(journalPath), v(capacity));
  if (!moviePath || !journalPath || capacity == 0) return paramErr;
  const std::string path = journal::path_for(moviePath);
  journalPath[0] = 0;
  if (path.size() >= capacity) return paramErr;
  std::memcpy(journalPath, path.c_str(), path.size() + 1);
  return noErr;
}

extern "C" OSErr CapvoxRepairMovieFile(const char* moviePath, int64_t* videoFrames, int64_t* soundFrames) {
  PLATFORM_ENTER(OSErr, "CapvoxRepairMovieFile", v(moviePath), v(videoFrames), v(soundFrames));
  if (videoFrames) *videoFrames = 0;
  if (soundFrames) *soundFrames = 0;
  if (!moviePath || !*moviePath) return paramErr;
  std::string given = moviePath;
  size_t slash = given.rfind('/');
  std::string dirGiven = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
  std::string base = slash == std::string::npos ? given : given.substr(slash + 1);
  if (!plain_name(base)) return bdNamErr;
  char resolved[PATH_MAX];
  if (!realpath(dirGiven.c_str(), resolved)) return dirNFErr;
  std::string dir = resolved;
  if (dir == "/") dir.clear();

  std::vector<uint8_t> j;
  OSErr err = noErr;
  int lock = -1;
  if (!read_journal(journal::path_for(given), &j, &err, &lock)) return err;
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{lock};
  if (!journal::has_header(j.data(), j.size())) return codecBadDataErr;

  Model m;
  m.movie_path = dir + "/" + base;
  std::vector<bool> plain;
  parse(j, dir, &m, &plain);
  if (m.files.empty() || m.files[0] != m.movie_path) return codecBadDataErr;

  std::vector<RepairFile> files(m.files.size());
  auto close_all = [&] {
    for (auto& f : files)
      if (f.fd >= 0) close(f.fd);
  };
  for (size_t i = 0; i < files.size(); ++i) {
    RepairFile& f = files[i];
    f.path = m.files[i];
    if (!plain[i]) continue;
    f.fd = open(f.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (f.fd < 0) continue;
    struct stat st{};
    uint8_t header[kMediaStart];
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || pread(f.fd, header, sizeof header, 0) != kMediaStart ||
        !is_file_header(header, sizeof header)) {
      close(f.fd);
      f.fd = -1;
      continue;
    }
    f.size = st.st_size;
    f.usable = true;
  }
  if (!files[0].usable) {
    close_all();
    return codecBadDataErr;
  }

  // A track keeps its samples up to the first whose bytes are not all there.
  int64_t video = 0, sound = 0;
  for (Track& t : m.tracks) {
    const RepairFile& f = files[t.info.file];
    size_t keep = 0;
    while (keep < t.samples.size() && f.usable && t.samples[keep].offset + t.samples[keep].size <= f.size) ++keep;
    t.samples.resize(keep);
    for (const Sample& s : t.samples) (t.info.media == VideoMediaType ? video : sound) += s.frames;
  }
  // A movie of nothing would be no better than the files as they are; the journal
  // stays for a later look.
  if (video == 0 && sound == 0) {
    close_all();
    return repairFoundNothingErr;
  }

  for (RepairFile& f : files) {
    if (!f.usable) continue;
    uint8_t size[8];
    mdat_size(size, f.size);
    if (pwrite(f.fd, size, 8, kMdatSizeAt) != 8) err = file_error(errno);
  }
  std::vector<uint8_t> moov = build_movie_resource(m);
  RepairFile& movieFile = files[0];
  for (size_t done = 0; !err && done < moov.size();) {
    ssize_t n = pwrite(movieFile.fd, moov.data() + done, moov.size() - done, off_t(movieFile.size + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = file_error(n < 0 ? errno : ENOSPC);
    else done += size_t(n);
  }
  for (RepairFile& f : files)
    if (!err && f.usable && fsync(f.fd) != 0) err = file_error(errno);
  close_all();
  if (err) return err;
  unlink(journal::path_for(given).c_str());
  if (videoFrames) *videoFrames = video;
  if (soundFrames) *soundFrames = sound;
  return noErr;
}
