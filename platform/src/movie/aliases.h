// Alias records: the form "alis" data references carry, and the aliases handed out.
#pragma once

#include "../private.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace capvox::platform::movie {

// `from` is the file holding the reference ("" for a free-standing alias), which
// sets the relative levels.
std::vector<uint8_t> alias_record(const std::string& target, const std::string& from);
// The absolute path an alias record names, or false.
bool alias_path(const uint8_t* p, size_t n, std::string* path);

}  // namespace capvox::platform::movie
