// A movie file read back, for host programs that look into recordings (the capture
// tool's --check-sync): its video and sound tracks, their samples' times, sizes and
// places, and a sample's bytes. It is the platform's own reader, the one the join, the
// repair and clips played as cameras use, so it reads what they read: 32- and 64-bit
// atom sizes, 64-bit chunk offsets ("co64"), and of an edit list the empty edits it
// begins with and the media time of its first edit (later edits are not read).
#pragma once

#include "types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

namespace capvox::platform {

struct MovieSample {
  int64_t offset;   // in the movie file
  int64_t time;     // media time, in the track's time scale, from 0
  uint32_t size;    // bytes
  uint32_t frames;  // 1 for video and for a packet of sound; PCM: the sound frames of a block
};

struct MovieTrack {
  OSType media = 0;       // VideoMediaType or SoundMediaType
  OSType format = 0;      // of its sample description: "jpeg", "avc1", "twos", "sowt", "mp4a", ...
  TimeScale time_scale = 0;
  double start = 0;       // seconds of movie time at which its media time 0 plays
  int32_t width = 0, height = 0;      // video: the track header's
  int channels = 0, sample_bits = 0;  // sound: the description's
  // The decoder's configuration: H.264's 'avcC' payload, AAC's AudioSpecificConfig;
  // empty for other formats.
  std::vector<uint8_t> config;
  // Its media are in another file (a segment of a chain): no samples are listed.
  bool in_other_file = false;
  std::vector<MovieSample> samples;  // in the order of the file's chunks
};

class MovieReader {
 public:
  MovieReader();
  ~MovieReader();
  MovieReader(const MovieReader&) = delete;
  MovieReader& operator=(const MovieReader&) = delete;

  // Opens the movie file at `path` and reads its movie resource. False with the reason
  // in *error (UTF-8, without the path): the file cannot be opened ("cannot open it:
  // ..."), holds no movie resource, or one that is damaged. A reader opened before is
  // closed first.
  bool open(const std::string& path, std::string* error);
  // Its video and sound tracks, in the order of the movie resource.
  const std::vector<MovieTrack>& tracks() const;
  // The bytes of a sample of one of its tracks; false when the file ends before them.
  bool read(const MovieSample& sample, std::vector<uint8_t>* out) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace capvox::platform

#pragma GCC visibility pop
