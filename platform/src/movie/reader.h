// Movie files read back: the movie resource's tracks, the file each track's media
// are in, and their sample tables, as a model the builder can write again.
#pragma once

#include "../private.h"

#include "movie/model.h"

#include <string>

namespace capvox::platform::movie {

// Reads the movie resource of the file at `path` (absolute). Video and sound tracks
// only; m->files[0] is the movie file, and a track whose data reference names
// another file (an alias) has that file's absolute path in m->files. Sample times
// are such that Model::track_start is where the track begins in the movie.
// fnfErr: no such file; a file system error; codecBadDataErr with the reason in
// *why: no movie resource, or one that is damaged or of a kind not read here.
CAPVOX_WHITEBOX OSErr read_movie(const std::string& path, Model* m, std::string* why);

}  // namespace capvox::platform::movie
