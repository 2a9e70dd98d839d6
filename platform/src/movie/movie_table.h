// Movies the platform hands out (SGGetMovie): opaque values over shared models.
#pragma once

#include "../private.h"

#include "movie/model.h"

#include <memory>

namespace capvox::platform::movie {

// nullptr when the table is full.
Movie issue_movie(std::shared_ptr<const Model> model);
void retire_movie(Movie m);
std::shared_ptr<const Model> find_movie(Movie m);

}  // namespace capvox::platform::movie
