// QuickDraw routines found by name in the ApplicationServices framework on first use.
// Same names and shapes as QuickDraw's; a routine that cannot be found does nothing
// and answers 0, null, false or an empty rectangle.
#pragma once

#include <platform/base.h>
#include <platform/quickdraw_routines.h>

#define CAPVOX_QUICKDRAW_WRAPPER(result, name, params, args) result name params;
CAPVOX_QUICKDRAW_ROUTINES(CAPVOX_QUICKDRAW_WRAPPER)
#undef CAPVOX_QUICKDRAW_WRAPPER

// Whether DisposeGWorld can be reached: asked before making a GWorld, so that its
// release never depends on a look-up that may fail by then.
bool CanDisposeGWorld();

CFBundleRef LoadFrameworkBundle(int16_t domain, CFStringRef frameworkName);
CFBundleRef LoadFrameworkBundle(CFStringRef frameworkName);

// Process-wide caches: the framework bundle, loaded once and kept, and one routine
// pointer per wrapper. Null means "not found yet"; every call while null tries again.
extern CFBundleRef ApplicationServicesFramework;
#define CAPVOX_QUICKDRAW_POINTER(result, name, params, args) extern result(*_##name) params;
CAPVOX_QUICKDRAW_ROUTINES(CAPVOX_QUICKDRAW_POINTER)
#undef CAPVOX_QUICKDRAW_POINTER
