// The page capvox-serve serves, its script and its style (from web/, built in).
#pragma once

#include <string>

namespace serve {

extern const char kScript[];
extern const char kStyle[];
// The page, carrying this run's token for its changes.
std::string Page(const std::string& token);

}  // namespace serve
