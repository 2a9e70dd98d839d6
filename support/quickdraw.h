// QuickDraw routines found by name in the ApplicationServices framework on first use.
// Same names and shapes as QuickDraw's; a routine that cannot be found does nothing
// and answers 0, null, false or an empty rectangle.
#pragma once

#include <platform/base.h>

void BackColor(int32_t color);
void ForeColor(int32_t color);
void EraseRect(const Rect* r);
Rect* GetPortBounds(CGrafPtr port, Rect* rect);
PixMapHandle GetGWorldPixMap(GWorldPtr offscreenGWorld);
int16_t GetPixDepth(PixMapHandle pm);
int32_t GetPixRowBytes(PixMapHandle pm);
Ptr GetPixBaseAddr(PixMapHandle pm);
Boolean LockPixels(PixMapHandle pm);
void UnlockPixels(PixMapHandle pm);
void GetGWorld(CGrafPtr* port, GDHandle* gdh);
void SetGWorld(CGrafPtr port, GDHandle gdh);
void DisposeGWorld(GWorldPtr offscreenWorld);
// Whether DisposeGWorld can be reached: asked before making a GWorld, so that its
// release never depends on a look-up that may fail by then.
bool CanDisposeGWorld();

CFBundleRef LoadFrameworkBundle(int16_t domain, CFStringRef frameworkName);
CFBundleRef LoadFrameworkBundle(CFStringRef frameworkName);

// Process-wide caches: the framework bundle, loaded once and kept, and one routine
// pointer per wrapper. Null means "not found yet"; every call while null tries again.
extern CFBundleRef ApplicationServicesFramework;
extern void (*_BackColor)(int32_t);
extern void (*_ForeColor)(int32_t);
extern void (*_EraseRect)(const Rect*);
extern Rect* (*_GetPortBounds)(CGrafPtr, Rect*);
extern PixMapHandle (*_GetGWorldPixMap)(GWorldPtr);
extern int16_t (*_GetPixDepth)(PixMapHandle);
extern int32_t (*_GetPixRowBytes)(PixMapHandle);
extern Ptr (*_GetPixBaseAddr)(PixMapHandle);
extern Boolean (*_LockPixels)(PixMapHandle);
extern void (*_UnlockPixels)(PixMapHandle);
extern void (*_GetGWorld)(CGrafPtr*, GDHandle*);
extern void (*_SetGWorld)(CGrafPtr, GDHandle);
extern void (*_DisposeGWorld)(GWorldPtr);
