// Movie files on disk: errors, whole writes and syncs, and empty movie files.
#include "movie/file_io.h"

#include "trace.h"

#include <platform/movies.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace capvox::platform::movie {

// Gives movie code its file primitives: errno values become platform errors, writes run to
// completion, and paths are split or taken from file specs. CreateMovieFile builds on them to
// leave an empty file on disk, turning the spec into a path first and mapping a failed open last.
// No state is kept between calls.
OSErr file_error(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return dskFulErr;
    case EACCES:
    case EPERM:
    case EROFS: return permErr;
    case ENOENT:
    case ENOTDIR: return dirNFErr;
    case ENAMETOOLONG: return bdNamErr;
    default: return ioErr;
  }
}

OSErr write_all(int fd, const void* data, size_t size, int64_t at) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size) {
    ssize_t n = pwrite(fd, p, size, at);
    // A signal arrived before anything was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno; it is reported as a full disk, which also keeps the
    // loop from spinning.
    if (n <= 0) return file_error(n < 0 ? errno : ENOSPC);
    p += n, size -= size_t(n), at += n;
  }
  return noErr;
}

int sync_fd(int fd) { return fdatasync(fd) == 0 || errno == EINVAL ? 0 : errno; }

void cut_back(int fd, int64_t end) {
  while (ftruncate(fd, end) != 0 && errno == EINTR) continue;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  // "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void sync_dir(const std::string& dir) {
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

OSErr path_of(const FSSpec* spec, std::string* path) {
  char buf[PATH_MAX + 256];
  if (OSErr e = CapvoxPathFromFSSpec(spec, buf, sizeof buf)) return e;
  *path = buf;
  return noErr;
}

}  // namespace capvox::platform::movie

using namespace capvox::platform;
using namespace capvox::platform::movie;

extern "C" {

OSErr CreateMovieFile(const FSSpec* fileSpec, OSType creator, int16_t scriptTag, int32_t createMovieFileFlags,
                      int16_t* resRefNum, Movie* newmovie) {
  PLATFORM_ENTER(OSErr, "CreateMovieFile", v(fileSpec), v(creator), v(scriptTag), v(createMovieFileFlags),
                 v(resRefNum), v(newmovie));
  if (!fileSpec) return paramErr;
  if (resRefNum) *resRefNum = 0;
  if (newmovie) *newmovie = nullptr;
  constexpr int32_t kNothingOpened = createMovieFileDontCreateMovie | createMovieFileDontOpenFile;
  // Both flags are required, as no movie or open reference is ever handed back.
  if ((createMovieFileFlags & kNothingOpened) != kNothingOpened) return paramErr;
  std::string path;
  if (OSErr e = path_of(fileSpec, &path)) return e;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (createMovieFileFlags & createMovieFileDeleteCurFile ? O_TRUNC : O_EXCL);
  int fd = open(path.c_str(), flags, 0644);
  // An existing name is singled out here because file_error would turn it into ioErr.
  if (fd < 0) return errno == EEXIST ? OSErr(dupFNErr) : file_error(errno);
  close(fd);
  return noErr;
}

}  // extern "C"
