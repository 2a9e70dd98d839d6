// The thirteen QuickDraw routines under their own names, forwarding to the platform
// library, which keeps them under prefixed names.
#include <platform/quickdraw.h>

#include "qd_exports.h"

extern "C" {
void BackColor(int32_t color) { CapvoxQD_BackColor(color); }
void ForeColor(int32_t color) { CapvoxQD_ForeColor(color); }
void EraseRect(const Rect* r) { CapvoxQD_EraseRect(r); }
Rect* GetPortBounds(CGrafPtr port, Rect* rect) { return CapvoxQD_GetPortBounds(port, rect); }
PixMapHandle GetGWorldPixMap(GWorldPtr offscreenGWorld) { return CapvoxQD_GetGWorldPixMap(offscreenGWorld); }
int16_t GetPixDepth(PixMapHandle pm) { return CapvoxQD_GetPixDepth(pm); }
int32_t GetPixRowBytes(PixMapHandle pm) { return CapvoxQD_GetPixRowBytes(pm); }
Ptr GetPixBaseAddr(PixMapHandle pm) { return CapvoxQD_GetPixBaseAddr(pm); }
Boolean LockPixels(PixMapHandle pm) { return CapvoxQD_LockPixels(pm); }
void UnlockPixels(PixMapHandle pm) { CapvoxQD_UnlockPixels(pm); }
void GetGWorld(CGrafPtr* port, GDHandle* gdh) { CapvoxQD_GetGWorld(port, gdh); }
void SetGWorld(CGrafPtr port, GDHandle gdh) { CapvoxQD_SetGWorld(port, gdh); }
void DisposeGWorld(GWorldPtr offscreenWorld) { CapvoxQD_DisposeGWorld(offscreenWorld); }
}
