// A host picture from an offscreen QuickDraw world of 32, 24 or 8 bits per pixel.
#pragma once

#include <capvox/abi.h>
#include <platform/types.h>

// A new picture (one reference for the caller) or nil. With dispose set, the world
// is disposed of on every outcome once it is known not to be null.
REALpicture REALBuildPictureFromGWorld(GWorldPtr gworld, bool dispose);
REALpicture REALBuildPictureFromGWorldKTZ(GWorldPtr gworld, bool dispose);
