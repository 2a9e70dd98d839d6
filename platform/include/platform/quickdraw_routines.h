// The thirteen QuickDraw routines that the frameworks library exports by name, listed
// once as X(result, name, (parameters), (arguments)). Whoever declares or defines
// them expands the list with a macro of its own: the frameworks library's exports
// (platform/quickdraw.h), the platform's prefixed routines behind them, and the
// plug-in's late-bound wrappers with their routine pointers.
#pragma once

#include <platform/types.h>

#define CAPVOX_QUICKDRAW_ROUTINES(X)                                                 \
  X(void, BackColor, (int32_t color), (color))                                       \
  X(void, ForeColor, (int32_t color), (color))                                       \
  X(void, EraseRect, (const Rect* r), (r))                                           \
  X(Rect*, GetPortBounds, (CGrafPtr port, Rect* rect), (port, rect))                 \
  X(PixMapHandle, GetGWorldPixMap, (GWorldPtr offscreenGWorld), (offscreenGWorld))   \
  X(int16_t, GetPixDepth, (PixMapHandle pm), (pm))                                   \
  X(int32_t, GetPixRowBytes, (PixMapHandle pm), (pm))                                \
  X(Ptr, GetPixBaseAddr, (PixMapHandle pm), (pm))                                    \
  X(Boolean, LockPixels, (PixMapHandle pm), (pm))                                    \
  X(void, UnlockPixels, (PixMapHandle pm), (pm))                                     \
  X(void, GetGWorld, (CGrafPtr* port, GDHandle* gdh), (port, gdh))                   \
  X(void, SetGWorld, (CGrafPtr port, GDHandle gdh), (port, gdh))                     \
  X(void, DisposeGWorld, (GWorldPtr offscreenWorld), (offscreenWorld))
