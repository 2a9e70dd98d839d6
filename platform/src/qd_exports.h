// The thirteen QuickDraw routines as the platform library exports them. The plug-in
// defines its own late-bound wrappers under the plain names, so the platform must not;
// the frameworks library exports the plain names and forwards here.
#pragma once

#include <platform/types.h>

extern "C" {
void CapvoxQD_BackColor(int32_t color);
void CapvoxQD_ForeColor(int32_t color);
void CapvoxQD_EraseRect(const Rect* r);
Rect* CapvoxQD_GetPortBounds(CGrafPtr port, Rect* rect);
PixMapHandle CapvoxQD_GetGWorldPixMap(GWorldPtr offscreenGWorld);
int16_t CapvoxQD_GetPixDepth(PixMapHandle pm);
int32_t CapvoxQD_GetPixRowBytes(PixMapHandle pm);
Ptr CapvoxQD_GetPixBaseAddr(PixMapHandle pm);
Boolean CapvoxQD_LockPixels(PixMapHandle pm);
void CapvoxQD_UnlockPixels(PixMapHandle pm);
void CapvoxQD_GetGWorld(CGrafPtr* port, GDHandle* gdh);
void CapvoxQD_SetGWorld(CGrafPtr port, GDHandle gdh);
void CapvoxQD_DisposeGWorld(GWorldPtr offscreenWorld);
}
