// What a platform error code means, in the words the capture tool, the web host and
// their manuals share; the code itself goes in brackets after them.
#pragma once

#include <cstdint>
#include <string>

namespace capture_messages {

// The words for `err`: what happened, and where it helps, what to do.
const char* Reason(int32_t err);
// "words (error N)".
std::string Explain(int32_t err);

}  // namespace capture_messages
