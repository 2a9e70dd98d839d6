// Free space where files are written, as the grabber reports it and recordings
// check it.
#pragma once

#include "private.h"

#include <cstdint>
#include <string>

namespace capvox::platform {

// Bytes free for a file in `dir`: the space a test scripts, or the file system's
// (0 when it cannot be read).
int64_t free_space(const std::string& dir);
// The space a test scripts, or negative when none is; and scripting it.
int64_t scripted_storage();
void script_storage(int64_t bytes);

}  // namespace capvox::platform
