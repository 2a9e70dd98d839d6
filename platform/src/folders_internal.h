// File system references of the Folder Manager, shared with Core Foundation URLs.
#pragma once

#include "private.h"

#include <platform/base.h>

#include <string>

namespace capvox::platform::folders {

// An FSRef carries an index into a table of paths, so paths of any length fit.
void make_ref(const std::string& path, FSRef* out);
// False for a reference this platform did not fill.
CAPVOX_WHITEBOX bool ref_path(const FSRef* ref, std::string* path);

// What FSFindFolder answers for the frameworks folder from now on (tests).
void set_frameworks(const std::string& path);

}  // namespace capvox::platform::folders
