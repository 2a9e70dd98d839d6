// The thirteen QuickDraw routines that the frameworks library exports by name.
// Only the frameworks library and tests include this; the plug-in declares its own
// late-bound wrappers with the same names.
#pragma once

#include <platform/types.h>

extern "C" {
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
