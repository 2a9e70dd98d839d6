// The page capvox-serve serves, its script and its style (from web/, built in).
#pragma once

#include <string>

namespace serve {

extern const char kScript[];
extern const char kStyle[];
// The page, carrying this run's token for its changes, the key of its own picture
// stream and the name of this run.
std::string Page(const std::string& token, const std::string& stream_key, const std::string& run);

}  // namespace serve
