// Where the platform looks for what it loads at run time.
#pragma once

#include <string>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

namespace capvox::platform {

// The folder FSFindFolder answers for the frameworks folder: Frameworks/ beside the
// platform library. Empty when there is none.
std::string frameworks_folder();

}  // namespace capvox::platform

#pragma GCC visibility pop
