// The product's view of a movie file (platform/movie_reader.h), on the movie reader.
#include <platform/movie_reader.h>

#include "movie/reader.h"

#include "fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace capvox::platform {

struct MovieReader::State {
  Fd fd;
  uint64_t size = 0;
  std::vector<MovieTrack> tracks;
};

MovieReader::MovieReader() = default;
MovieReader::~MovieReader() = default;

namespace {

// A track as the product sees it, from its tables.
MovieTrack product_track(const movie::TrackTables& t, uint32_t movieScale) {
  MovieTrack out;
  out.media = t.media;
  out.format = movie::format_of(t.description);
  out.time_scale = t.time_scale;
  out.start = double(t.empty_edits) / movieScale - double(t.media_start) / t.time_scale;
  out.width = t.width, out.height = t.height;
  if (t.media == SoundMediaType) movie::sound_layout(t.description, &out.channels, &out.sample_bits);
  if (out.format == FourCC("avc1"))
    out.config = movie::description_atom(t.description, 86, FourCC("avcC"));
  else if (out.format == FourCC("mp4a"))
    out.config = movie::read_esds(movie::description_atom(t.description, 36, FourCC("esds"))).config;
  out.in_other_file = !t.self_contained;
  if (!out.in_other_file) {
    out.samples.reserve(t.samples.size());
    for (const movie::Sample& s : t.samples) out.samples.push_back({s.offset, s.time, s.size, s.frames});
  }
  return out;
}

}  // namespace

bool MovieReader::open(const std::string& path, std::string* error) {
  state_.reset();
  auto s = std::make_unique<State>();
  s->fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (s->fd < 0) return *error = std::string("cannot open it: ") + std::strerror(errno), false;
  movie::Resource r;
  if (movie::read_resource(s->fd, &r, error, &s->size) != noErr) return false;
  movie::TrackTables t;
  for (size_t i = 0; i < r.tracks.size(); ++i) {
    if (!r.track(i, &t, error)) return false;
    if (t.media == VideoMediaType || t.media == SoundMediaType) s->tracks.push_back(product_track(t, r.time_scale));
  }
  state_ = std::move(s);
  return true;
}

const std::vector<MovieTrack>& MovieReader::tracks() const {
  static const std::vector<MovieTrack> none;
  return state_ ? state_->tracks : none;
}

bool MovieReader::read(const MovieSample& sample, std::vector<uint8_t>* out) const {
  // Checked before anything is allocated: a damaged table may name gigabytes.
  if (!state_ || sample.offset < 0 || uint64_t(sample.offset) > state_->size ||
      sample.size > state_->size - uint64_t(sample.offset))
    return false;
  return movie::read_at(state_->fd, uint64_t(sample.offset), sample.size, out);
}

}  // namespace capvox::platform
