// What other platform subsystems need to know of Memory Manager handles.
#pragma once

#include "private.h"

#include <platform/types.h>

namespace capvox::platform {

// True for a handle made by NewHandle / NewHandleClear and not yet disposed.
CAPVOX_WHITEBOX bool is_live_handle(Handle h);

}  // namespace capvox::platform
