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

CFBundleRef LoadFrameworkBundle(int16_t domain, CFStringRef frameworkName);
CFBundleRef LoadFrameworkBundle(CFStringRef frameworkName);
