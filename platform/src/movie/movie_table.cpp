// The movies handed out, and what host code may ask of one.
#include "movie/movie_table.h"

#include "id_table.h"
#include "trace.h"

#include <algorithm>
#include <climits>

namespace capvox::platform::movie {
namespace {

struct Movies {
  Table<const Model> table{Kind::Movie};
};
Movies& movies() {
  static auto* m = new Movies;
  return *m;
}

const bool registered = (on_reset([] {
                           for (auto& [id, model] : movies().table.items()) {
                             movies().table.remove(id);
                             count_live("movie", -1);
                           }
                         }),
                         true);

}  // namespace

Movie issue_movie(std::shared_ptr<const Model> model) {
  uint32_t id = movies().table.add(std::move(model));
  if (!id) return nullptr;
  count_live("movie", 1);
  return reinterpret_cast<Movie>(uintptr_t(id));
}

void retire_movie(Movie m) {
  if (m && movies().table.remove(uint32_t(reinterpret_cast<uintptr_t>(m)))) count_live("movie", -1);
}

std::shared_ptr<const Model> find_movie(Movie m) {
  uintptr_t v = reinterpret_cast<uintptr_t>(m);
  if (v > 0xFFFFFFFFu) return nullptr;
  return movies().table.get(uint32_t(v));
}

}  // namespace capvox::platform::movie

using namespace capvox::platform;
using namespace capvox::platform::movie;

extern "C" {

TimeScale GetMovieTimeScale(Movie m) {
  record("GetMovieTimeScale", {v(m)});
  return find_movie(m) ? kMovieTimeScale : 0;
}

TimeValue GetMovieDuration(Movie m) {
  record("GetMovieDuration", {v(m)});
  auto model = find_movie(m);
  return model ? TimeValue(std::min<int64_t>(model->duration(), INT32_MAX)) : 0;
}

int32_t GetMovieTrackCount(Movie m) {
  record("GetMovieTrackCount", {v(m)});
  auto model = find_movie(m);
  if (!model) return 0;
  int32_t n = 0;
  for (const Track& t : model->tracks) n += !t.samples.empty();
  return n;
}

int64_t CapvoxGetMovieSampleCount(Movie m, OSType mediaType) {
  record("CapvoxGetMovieSampleCount", {v(m), v(mediaType)});
  auto model = find_movie(m);
  if (!model) return 0;
  int64_t n = 0;
  for (const Track& t : model->tracks)
    if (t.info.media == mediaType)
      for (const Sample& s : t.samples) n += s.frames;
  return n;
}

}  // extern "C"
