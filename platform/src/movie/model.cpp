// Durations of a model's tracks and of the movie.
#include "movie/model.h"

#include <algorithm>

namespace capvox::platform::movie {

int64_t to_movie(int64_t t, TimeScale scale) {
  return scale > 0 ? int64_t(__int128(t) * kMovieTimeScale / scale) : 0;
}

int64_t to_movie_duration(int64_t d, TimeScale scale) {
  return scale > 0 && d > 0 ? int64_t((__int128(d) * kMovieTimeScale + scale - 1) / scale) : 0;
}

int64_t media_duration(const Track& t) {
  if (t.samples.empty()) return 0;
  const Sample& first = t.samples.front();
  const Sample& last = t.samples.back();
  int64_t tail = t.info.media == VideoMediaType ? std::max<int64_t>(1, t.info.frame_duration) : last.frames;
  return last.time - first.time + tail;
}

int64_t Model::track_start(const Track& t) const {
  return t.samples.empty() ? 0 : to_movie(std::max<int64_t>(0, t.samples.front().time - lead(t)), t.info.time_scale);
}
bool compressed_sound(const TrackInfo& i) {
  return i.media == SoundMediaType && i.description.size() >= 8 && i.description[4] == 'm' &&
         i.description[5] == 'p' && i.description[6] == '4' && i.description[7] == 'a';
}

int64_t priming(const Track& t) {
  return compressed_sound(t.info) ? std::min<int64_t>(t.info.priming, media_duration(t)) : 0;
}

int64_t lead(const Track& t) {
  return compressed_sound(t.info) ? std::max<int64_t>(0, kAacPriming - int64_t(t.info.priming)) : 0;
}

int64_t Model::track_end(const Track& t) const {
  return track_start(t) + to_movie_duration(media_duration(t) - priming(t), t.info.time_scale);
}
int64_t Model::duration() const {
  int64_t d = 0;
  for (const Track& t : tracks)
    if (!t.samples.empty()) d = std::max(d, track_end(t));
  return d;
}

}  // namespace capvox::platform::movie
