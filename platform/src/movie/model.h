// A movie as the recorder keeps it: files, tracks and sample tables.
#pragma once

#include "../private.h"

#include <platform/movies.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace capvox::platform::movie {

constexpr TimeScale kMovieTimeScale = 600;

// One chunk of media: a video frame, or a block of sound frames.
struct Sample {
  int64_t offset;  // in its track's file
  int64_t time;    // of its first frame, in the track's time scale
  uint32_t size;   // bytes
  uint32_t frames; // 1 for video; sound frames in the block
  // Video of a codec with inter frames: whether a decoder may start here, and how far
  // the frame is shown after it is decoded (frames reordered), in the track's scale.
  bool sync = true;
  int32_t composition = 0;
};

struct TrackInfo {
  OSType media = 0;  // "vide" or "soun"
  uint32_t file = 0; // index into Model::files
  TimeScale time_scale = 0;
  int32_t width = 0, height = 0;     // video
  uint32_t frame_duration = 0;       // video: duration of the last frame
  uint32_t block_frames = 0;         // sound: frames of a whole block
  uint32_t priming = 0;              // AAC: the encoder's delay at the track's start, not played
  std::vector<uint8_t> description;  // the sample description entry, big-endian
};

struct Track {
  TrackInfo info;
  std::vector<Sample> samples;
};

struct Model {
  std::string movie_path;          // absolute; holds the movie resource
  std::vector<std::string> files;  // absolute paths; files[0] is the movie file
  std::vector<Track> tracks;

  // Duration of a track, of the movie, in the movie's time scale.
  CAPVOX_WHITEBOX int64_t track_start(const Track& t) const;
  CAPVOX_WHITEBOX int64_t track_end(const Track& t) const;
  int64_t duration() const;
};

// Media time in the movie's time scale: a time rounded down, a duration up, so that a
// track's edit holds all of its media (a block of sound shorter than a movie tick, cut
// to an edit of 0, is a track players drop).
int64_t to_movie(int64_t t, TimeScale scale);
int64_t to_movie_duration(int64_t d, TimeScale scale);
// From a track's first sample to the end of its last, in the track's time scale.
int64_t media_duration(const Track& t);
// AAC ("mp4a"): a packet a sample, timed by the stream that begins with the encoder's
// delay of kAacPriming frames. The track that holds the stream's start leaves them out
// by its edit (`priming`); one that goes on with it (a later segment's) plays its
// packets that much earlier than their times (`lead`).
bool compressed_sound(const TrackInfo& info);
constexpr int64_t kAacPriming = 1024;
CAPVOX_WHITEBOX int64_t priming(const Track& t);
int64_t lead(const Track& t);

}  // namespace capvox::platform::movie
