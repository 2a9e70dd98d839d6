// The movie reader on a movie file from the input, damaged any way: as the join and
// the repair read it (read_movie's model) and as host programs do (MovieReader, the
// tool's --check-sync). Checks: each answers noErr or an error with a reason; what
// MovieReader refuses, read_movie refuses too (for a reason of its model's, such as a
// data reference it cannot follow, where it meets that in an earlier track); a
// model's sample offsets and times lie within the reader's bounds; every sample
// MovieReader lists is read whole or refused exactly when it runs past the file's
// end; no file stays open.
#include "movie/reader.h"

#include <platform/movie_reader.h>
#include <platform/testing.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pt = capvox::platform::testing;
namespace movie = capvox::platform::movie;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

std::string& movie_path() {
  static std::string p = "/tmp/capvox-fuzz-movie-" + std::to_string(getpid()) + ".mov";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pt::set_call_log(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(movie_path().c_str(), "wb");
  if (!f) fail("cannot write the movie");
  if (size && std::fwrite(data, 1, size, f) != size) fail("short write");
  std::fclose(f);

  movie::Model m;
  std::string why;
  const OSErr err = movie::read_movie(movie_path(), &m, &why);
  if (err != noErr && why.empty()) fail("read_movie refused without a reason");
  if (err == noErr) {
    for (const movie::Track& t : m.tracks) {
      if (t.info.file >= m.files.size()) fail("a track in no file");
      if (t.info.time_scale <= 0) fail("a track without a time scale");
      for (const movie::Sample& s : t.samples) {
        if (s.time < 0 || s.time > (int64_t(1) << 52)) fail("a sample time out of bounds");
        if (s.offset < 0 || s.offset > (int64_t(1) << 62) + (int64_t(1) << 59)) fail("a sample offset out of bounds");
      }
    }
  }

  {
    capvox::platform::MovieReader r;
    std::string error;
    if (!r.open(movie_path(), &error)) {
      if (error.empty()) fail("MovieReader refused without a reason");
      if (err == noErr) fail("MovieReader refused what read_movie read");
    } else {
      std::vector<uint8_t> bytes;
      size_t reads = 0;
      for (const capvox::platform::MovieTrack& t : r.tracks()) {
        if (t.media != VideoMediaType && t.media != SoundMediaType) fail("a track of another medium listed");
        if (t.in_other_file && !t.samples.empty()) fail("samples listed of media in another file");
        for (const capvox::platform::MovieSample& s : t.samples) {
          if (++reads > 256) break;
          const bool inside = s.offset >= 0 && uint64_t(s.offset) + s.size <= size;
          if (r.read(s, &bytes) != inside) fail("a sample read that is not in the file, or refused that is");
          if (inside && bytes.size() != s.size) fail("a sample read short");
        }
      }
    }
  }
  if (pt::live_all()["file"] != 0) fail("a file stayed open");
  return 0;
}
