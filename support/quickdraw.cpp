/*
 * Forwards QuickDraw calls through function pointers looked up by name at run time. Each wrapper
 * tests its own pointer; while that is null, Resolve loads the ApplicationServices bundle if
 * needed and asks it for the routine. The bundle and the pointers are process-wide, so a look-up
 * that succeeds serves all later calls.
 */
#include "support/quickdraw.h"

CFBundleRef ApplicationServicesFramework;
// Expands to one pointer per routine in the list, such as _LockPixels. Being globals they start
// out null, which is what RESOLVE tests.
#define CAPVOX_QUICKDRAW_POINTER(result, name, params, args) result(*_##name) params;
CAPVOX_QUICKDRAW_ROUTINES(CAPVOX_QUICKDRAW_POINTER)
#undef CAPVOX_QUICKDRAW_POINTER

CFBundleRef LoadFrameworkBundle(int16_t domain, CFStringRef frameworkName) {
  FSRef folder;
  if (FSFindFolder(domain, kFrameworksFolderType, 1, &folder) != noErr) return nullptr;
  CFURLRef folderURL = CFURLCreateFromFSRef(kCFAllocatorSystemDefault, &folder);
  if (!folderURL) return nullptr;
  CFURLRef bundleURL = CFURLCreateCopyAppendingPathComponent(kCFAllocatorSystemDefault, folderURL, frameworkName, 0);
  if (!bundleURL) {
    CFRelease(folderURL);
    return nullptr;
  }
  CFBundleRef bundle = CFBundleCreate(kCFAllocatorSystemDefault, bundleURL);
  // A bundle whose code cannot be loaded is of no use for look-ups, so it is released and reported
  // as null.
  if (bundle && !CFBundleLoadExecutable(bundle)) {
    CFRelease(bundle);
    bundle = nullptr;
  }
  CFRelease(bundleURL);
  CFRelease(folderURL);
  // The caller owns the bundle; the two URLs are released on each path that created them.
  return bundle;
}

CFBundleRef LoadFrameworkBundle(CFStringRef frameworkName) {
  return LoadFrameworkBundle(kOnAppropriateDisk, frameworkName);
}

namespace {

// Neither a failed load nor a failed look-up is remembered: both are tried again.
template <typename Fn>
bool Resolve(Fn& routine, CFStringRef name) {
  if (!ApplicationServicesFramework)
    ApplicationServicesFramework = LoadFrameworkBundle(CFSTR("ApplicationServices.framework"));
  // Without a bundle the routine stays null, as RESOLVE comes here only for a null pointer.
  if (ApplicationServicesFramework)
    routine = reinterpret_cast<Fn>(CFBundleGetFunctionPointerForName(ApplicationServicesFramework, name));
  return routine != nullptr;
}

}  // namespace

// The name is made only while the routine is missing: once found, a call costs the
// test of its pointer.
#define RESOLVE(name) (_##name != nullptr || Resolve(_##name, CFSTR(#name)))

void BackColor(int32_t color) {
  if (RESOLVE(BackColor)) _BackColor(color);
}

void ForeColor(int32_t color) {
  if (RESOLVE(ForeColor)) _ForeColor(color);
}

void EraseRect(const Rect* r) {
  if (RESOLVE(EraseRect)) _EraseRect(r);
}

Rect* GetPortBounds(CGrafPtr port, Rect* rect) {
  if (RESOLVE(GetPortBounds)) return _GetPortBounds(port, rect);
  *rect = Rect{0, 0, 0, 0};
  // The empty rectangle gives callers a width and height of 0, which REALBuildPictureFromGWorldKTZ
  // takes as nothing to convert.
  return rect;
}

PixMapHandle GetGWorldPixMap(GWorldPtr offscreenGWorld) {
  return RESOLVE(GetGWorldPixMap) ? _GetGWorldPixMap(offscreenGWorld) : nullptr;
}

int16_t GetPixDepth(PixMapHandle pm) { return RESOLVE(GetPixDepth) ? _GetPixDepth(pm) : 0; }

int32_t GetPixRowBytes(PixMapHandle pm) { return RESOLVE(GetPixRowBytes) ? _GetPixRowBytes(pm) : 0; }

Ptr GetPixBaseAddr(PixMapHandle pm) { return RESOLVE(GetPixBaseAddr) ? _GetPixBaseAddr(pm) : nullptr; }

// The fallback 0 reads as a failed lock, so callers leave the pixels alone.
Boolean LockPixels(PixMapHandle pm) { return RESOLVE(LockPixels) ? _LockPixels(pm) : 0; }

void UnlockPixels(PixMapHandle pm) {
  if (RESOLVE(UnlockPixels)) _UnlockPixels(pm);
}

// When the routine is missing both outputs keep their old values, so callers should initialise
// them.
void GetGWorld(CGrafPtr* port, GDHandle* gdh) {
  if (RESOLVE(GetGWorld)) _GetGWorld(port, gdh);
}

void SetGWorld(CGrafPtr port, GDHandle gdh) {
  if (RESOLVE(SetGWorld)) _SetGWorld(port, gdh);
}

void DisposeGWorld(GWorldPtr offscreenWorld) {
  if (RESOLVE(DisposeGWorld)) _DisposeGWorld(offscreenWorld);
}

// A true answer also stores the pointer that DisposeGWorld will use.
bool CanDisposeGWorld() { return RESOLVE(DisposeGWorld); }
