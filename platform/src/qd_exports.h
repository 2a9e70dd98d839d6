// The thirteen QuickDraw routines as the platform library exports them. The plug-in
// defines its own late-bound wrappers under the plain names, so the platform must not;
// the frameworks library exports the plain names and forwards here.
#pragma once

#include "private.h"

#include <platform/quickdraw_routines.h>

// Exported beside the public API, for the frameworks library alone.
#pragma GCC visibility push(default)
extern "C" {
#define CAPVOX_QUICKDRAW_PREFIXED(result, name, params, args) result CapvoxQD_##name params;
CAPVOX_QUICKDRAW_ROUTINES(CAPVOX_QUICKDRAW_PREFIXED)
#undef CAPVOX_QUICKDRAW_PREFIXED
}
#pragma GCC visibility pop
