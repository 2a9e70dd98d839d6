// Aliases, empty movie files and the movie accessors.
#include "movie/atoms.h"
#include "movie/model.h"

#include "handles_internal.h"
#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

using namespace capvox::platform;
using namespace capvox::platform::movie;

namespace {

// Serves the C calls that make and resolve aliases, create empty movie files and answer questions
// about a movie. Alias calls go from file spec to path to record and back, with the record held in
// a handle. The accessors note the call, look the movie up and answer 0 when it is not found.
OSErr path_of(const FSSpec* spec, std::string* path) {
  char buf[PATH_MAX + 256];
  if (OSErr e = CapvoxPathFromFSSpec(spec, buf, sizeof buf)) return e;
  *path = buf;
  return noErr;
}

}  // namespace

extern "C" {

OSErr QTNewAlias(const FSSpec* fss, AliasHandle* alias, Boolean minimal) {
  PLATFORM_ENTER(OSErr, "QTNewAlias", v(fss), v(alias), v(minimal));
  if (!fss || !alias) return paramErr;
  std::string path;
  if (OSErr e = path_of(fss, &path)) return e;
  // With no file to be relative to, the record is a free-standing one.
  std::vector<uint8_t> rec = alias_record(path, "");
  Handle h = NewHandle(Size(rec.size()));
  if (!h) return memFullErr;
  // The handle is filled before it is stored in *alias, so a failed call leaves the caller's
  // variable alone.
  std::memcpy(*h, rec.data(), rec.size());
  *alias = h;
  return noErr;
}

OSErr ResolveAlias(const FSSpec* fromFile, AliasHandle alias, FSSpec* target, Boolean* wasChanged) {
  PLATFORM_ENTER(OSErr, "ResolveAlias", v(fromFile), v(alias), v(target), v(wasChanged));
  // Checked before the handle's size is asked for or its bytes are read.
  if (!alias || !is_live_handle(alias)) return nilHandleErr;
  if (!target) return paramErr;
  Size n = GetHandleSize(alias);
  std::string path;
  // An empty handle and a record that yields no path are both refused as bad parameters.
  if (n <= 0 || !alias_path(reinterpret_cast<const uint8_t*>(*alias), size_t(n), &path)) return paramErr;
  // Reported as unchanged whenever a path was found; the alias itself is not rewritten.
  if (wasChanged) *wasChanged = 0;
  return CapvoxFSSpecFromPath(path.c_str(), target);
}

OSErr CreateMovieFile(const FSSpec* fileSpec, OSType creator, int16_t scriptTag, int32_t createMovieFileFlags,
                      int16_t* resRefNum, Movie* newmovie) {
  PLATFORM_ENTER(OSErr, "CreateMovieFile", v(fileSpec), v(creator), v(scriptTag), v(createMovieFileFlags),
                 v(resRefNum), v(newmovie));
  if (!fileSpec) return paramErr;
  // Cleared before the flags are checked, so even a refused call leaves these outputs at zero and
  // null.
  if (resRefNum) *resRefNum = 0;
  if (newmovie) *newmovie = nullptr;
  constexpr int32_t kNothingOpened = createMovieFileDontCreateMovie | createMovieFileDontOpenFile;
  if ((createMovieFileFlags & kNothingOpened) != kNothingOpened) return paramErr;
  std::string path;
  if (OSErr e = path_of(fileSpec, &path)) return e;
  // Without the delete flag, O_EXCL makes an existing file fail the open, which returns dupFNErr;
  // with it, that file is emptied.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (createMovieFileFlags & createMovieFileDeleteCurFile ? O_TRUNC : O_EXCL);
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return errno == EEXIST ? OSErr(dupFNErr) : file_error(errno);
  close(fd);
  return noErr;
}

TimeScale GetMovieTimeScale(Movie m) {
  record("GetMovieTimeScale", {v(m)});
  return find_movie(m) ? kMovieTimeScale : 0;
}

TimeValue GetMovieDuration(Movie m) {
  record("GetMovieDuration", {v(m)});
  auto model = find_movie(m);
  // Held at INT32_MAX, since a longer duration would not fit the 32-bit result.
  return model ? TimeValue(std::min<int64_t>(model->duration(), INT32_MAX)) : 0;
}

int32_t GetMovieTrackCount(Movie m) {
  record("GetMovieTrackCount", {v(m)});
  auto model = find_movie(m);
  if (!model) return 0;
  int32_t n = 0;
  // Tracks without samples are not counted, in line with the movie resource, which leaves them
  // out.
  for (const Track& t : model->tracks) n += !t.samples.empty();
  return n;
}

}  // extern "C"
