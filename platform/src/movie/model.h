// A movie as the recorder keeps it: files, tracks and sample tables, and the movie
// resource built from them.
#pragma once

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
};

struct TrackInfo {
  OSType media = 0;  // "vide" or "soun"
  uint32_t file = 0; // index into Model::files
  TimeScale time_scale = 0;
  int32_t width = 0, height = 0;     // video
  uint32_t frame_duration = 0;       // video: duration of the last frame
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
  int64_t track_start(const Track& t) const;
  int64_t track_end(const Track& t) const;
  int64_t duration() const;
};

// The "moov" atom. Tracks without samples are left out.
std::vector<uint8_t> build_movie_resource(const Model& m);

// Sample description entries.
std::vector<uint8_t> video_description(OSType codec, int width, int height);
std::vector<uint8_t> sound_description(OSType format, int channels, int sample_size, uint32_t rate_16_16);

// Alias records: the form "alis" data references carry; `from` is the file holding
// the reference ("" for a free-standing alias), which sets the relative levels.
std::vector<uint8_t> alias_record(const std::string& target, const std::string& from);
// The absolute path an alias record names, or false.
bool alias_path(const uint8_t* p, size_t n, std::string* path);

// Movies the platform hands out (SGGetMovie).
Movie issue_movie(std::shared_ptr<const Model> model);
void retire_movie(Movie m);
std::shared_ptr<const Model> find_movie(Movie m);

// Journal records.
namespace journal {
constexpr uint32_t kMagic = 0x43565A4A;  // "CVZJ"
constexpr uint32_t kVersion = 1;
enum Type : uint32_t { File = 1, TrackRecord = 2, Samples = 3 };
constexpr size_t kSampleBytes = 24;
// Appends one record (type, length, payload, CRC-32 of the three) to `out`.
void append(std::vector<uint8_t>& out, uint32_t type, const std::vector<uint8_t>& payload);
void begin_record(std::vector<uint8_t>& out, uint32_t type, size_t* at);
void end_record(std::vector<uint8_t>& out, size_t at);
uint32_t crc32(const uint8_t* p, size_t n);
std::string path_for(const std::string& moviePath);
}  // namespace journal

// Errno to the platform's file errors.
OSErr file_error(int err);

}  // namespace capvox::platform::movie
