// User data as the platform's other subsystems see it: a list of typed byte items.
#pragma once

#include "private.h"

#include <platform/settings.h>

#include <cstdint>
#include <vector>

namespace capvox::platform {

struct UserDataItem {
  OSType type;
  std::vector<uint8_t> data;
};
using UserDataItems = std::vector<UserDataItem>;

// Parses a flattened list found at nesting level `depth` (1: the top). Takes it whole
// or not at all; `out` may be null to check only.
bool parse_user_data(const uint8_t* bytes, size_t size, int depth, UserDataItems* out);
std::vector<uint8_t> flatten_user_data(const UserDataItems& items);
// The items of a live record, or null.
UserDataItems* user_data_items(UserData ud);
OSErr new_user_data(UserDataItems items, UserData* out);

}  // namespace capvox::platform
