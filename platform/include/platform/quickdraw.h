// The thirteen QuickDraw routines that the frameworks library exports by name.
// Only the frameworks library and tests include this; the plug-in declares its own
// late-bound wrappers from the same list.
#pragma once

#include <platform/quickdraw_routines.h>

extern "C" {
#define CAPVOX_QUICKDRAW_EXPORT(result, name, params, args) result name params;
CAPVOX_QUICKDRAW_ROUTINES(CAPVOX_QUICKDRAW_EXPORT)
#undef CAPVOX_QUICKDRAW_EXPORT

// Old-style colour constants.
enum : int32_t {
  blackColor = 33,
  whiteColor = 30,
  redColor = 205,
  greenColor = 341,
  blueColor = 409,
  cyanColor = 273,
  magentaColor = 137,
  yellowColor = 69,
};
}
