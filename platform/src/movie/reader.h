// Movie files read back. This is the one reader of movie atoms: the join and the
// repair read through read_movie's model, the clip camera and the product API of
// platform/movie_file.h (the tool's --check-sync) through read_resource's tables.
//
// What it reads:
//  - atoms with a 32-bit size, a 64-bit one (size 1, the size after the type) or size
//    0 (to the end of what holds it), at the top level and nested. An atom that would
//    run past the end of its parent ends the search there, as though the parent ended
//    before it. Nesting follows fixed paths and each step moves on by a whole atom, so
//    no atom tree, however damaged, loops or reads out of bounds;
//  - the first "moov" among the file's top-level atoms, of at most 256 MiB;
//  - "mvhd" (version 0 or 1; a movie without it is timed at 600 a second), and in each
//    "trak": "tkhd" and "mdhd" (version 0 or 1), "hdlr", "dref", and "stbl" with the
//    first "stsd" entry, "stts", "stsc", "stsz", "stco" or "co64" (64-bit offsets),
//    and "stss" and "ctts" where they are;
//  - edit lists ("elst", version 0 or 1): the empty edits they begin with and the media
//    time of the first edit that is not empty. Later edits are not read.
// Tracks of media other than video and sound are listed with their handler alone.
//
// Refused with codecBadDataErr and the reason: a file without a movie resource, one
// too big to be one, a movie time scale of 0, a video or sound track without its media
// header, sample table, data reference or sample description, tables whose counts
// exceed the atoms that hold them, a chunk map that misses a chunk, a chunk offset
// beyond 2^62, times beyond 2^50 of a track's scale, more than 2^24 samples in a
// track. fnfErr: no such file; another file system error as the platform's file error.
#pragma once

#include "../private.h"

#include "movie/model.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace capvox::platform::movie {

// An atom's payload, [begin, end); empty (false) when the atom was not found.
struct Span {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  size_t size() const { return size_t(end - begin); }
  explicit operator bool() const { return begin != nullptr; }
};

// The child atom of `type` inside `in`: the first, or the first after `after` (a
// payload's end, for the next one of that type).
Span child(Span in, uint32_t type, const uint8_t* after = nullptr);
// The atom at the end of a path of types from `in`.
Span path(Span in, std::initializer_list<uint32_t> types);

// A track's tables as stored, its samples listed in the order of its chunks.
struct TrackTables {
  OSType media = 0;  // the handler's type: "vide", "soun", or another (nothing more read)
  TimeScale time_scale = 0;
  int32_t width = 0, height = 0;     // from the track header, 0 without one
  std::vector<uint8_t> description;  // the first sample description entry, whole
  // The data reference that entry names: the movie's own file, or the type and data of
  // one naming another file (an alias).
  bool self_contained = true;
  OSType reference_type = 0;
  std::vector<uint8_t> reference;
  // Edits: the empty ones it begins with, in the movie's scale, then the media time of
  // the first edit that is not empty (0 without one; a negative time as it is stored).
  int64_t empty_edits = 0;
  int64_t media_start = 0;
  // Offsets in the file the data reference names; times from 0 in the track's scale.
  // Video and packet sound: a sample each. PCM stored a sound frame a sample (one
  // size for all): a block of them a chunk, `frames` its sound frames.
  std::vector<Sample> samples;
  int64_t end_time = 0;         // the time after the last sample
  uint32_t last_duration = 0;   // of the last entry of the time table
  bool chunks_short = false;    // the chunks hold fewer samples than the size table counts
};

// A movie resource, held as read. Its tracks point into its bytes, so it moves but is
// not copied.
struct Resource {
  Resource() = default;
  Resource(Resource&&) = default;
  Resource& operator=(Resource&&) = default;
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;

  uint32_t time_scale = kMovieTimeScale;
  std::vector<uint8_t> bytes;  // the payload of "moov"
  std::vector<Span> tracks;    // each "trak"'s payload within `bytes`

  // The tables of tracks[i]. False with the reason in *why when they are damaged.
  bool track(size_t i, TrackTables* out, std::string* why) const;
};

// Reads the movie resource of the open file `fd`, its size in *fileSize when given.
OSErr read_resource(int fd, Resource* out, std::string* why, uint64_t* fileSize = nullptr);

// Reads the movie resource of the file at `path` (absolute). Video and sound tracks
// only; m->files[0] is the movie file, and a track whose data reference names
// another file (an alias) has that file's absolute path in m->files. Sample times
// are such that Model::track_start is where the track begins in the movie.
// Errors as read_resource's and the tracks'; besides, a data reference of a kind it
// cannot follow, edits that start inside the media (but AAC's delay), and chunks
// that hold fewer samples than the size table counts.
CAPVOX_WHITEBOX OSErr read_movie(const std::string& path, Model* m, std::string* why);

// Reads whole bytes at `at` of the open file `fd`; false when the file ends first.
bool read_at(int fd, uint64_t at, size_t n, std::vector<uint8_t>* out);

// Sample descriptions: the format (0 when too short to have one), and the payload of
// the atom of `type` among an entry's extensions, which begin after its `fixed` bytes
// (86 for video, 36 for sound); empty when there is none.
OSType format_of(const std::vector<uint8_t>& description);
std::vector<uint8_t> description_atom(const std::vector<uint8_t>& description, size_t fixed, uint32_t type);
// A sound description's channels and bits a sample; false when too short to hold them.
bool sound_layout(const std::vector<uint8_t>& description, int* channels, int* bits);
// An "esds" payload (after its version and flags): the decoder's object type (0 when it
// cannot be read) and its specific configuration (AAC's AudioSpecificConfig).
struct Esds {
  uint8_t object_type = 0;
  std::vector<uint8_t> config;
};
Esds read_esds(const std::vector<uint8_t>& payload);

// Whether a movie resource begins at `p`, of the `n` bytes left in its file; whole
// when its 32-bit size runs exactly to their end (as the recorder and a repair write it).
bool resource_at(const uint8_t* p, uint64_t n, bool* whole);

}  // namespace capvox::platform::movie
