// The thirteen QuickDraw routines under their own names, forwarding to the platform
// library, which keeps them under prefixed names.
#include <platform/quickdraw.h>

#include "qd_exports.h"

// Each routine forwards to its prefixed twin; `return` also passes on a void result.
extern "C" {
#define CAPVOX_QUICKDRAW_FORWARD(result, name, params, args) \
  result name params { return CapvoxQD_##name args; }
CAPVOX_QUICKDRAW_ROUTINES(CAPVOX_QUICKDRAW_FORWARD)
#undef CAPVOX_QUICKDRAW_FORWARD
}
