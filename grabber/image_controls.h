// Image controls of the video digitizer.
#pragma once

#include "grabber/class_data.h"

// Getters and setters ask for the digitizer on every call and leave its result in lastError;
// without one, that stays -1 and getters return 0. Levels keep their low 16 bits, so 65536 sets 0.
#define CAPVOX_IMAGE_CONTROL(Name)                          \
  int32_t Get##Name(REALobject instance, uintptr_t param); \
  void Set##Name(REALobject instance, uintptr_t param, int32_t value);
// A gamma setter reads all three values, replaces one and writes them back; a failed read writes
// nothing.
CAPVOX_IMAGE_CONTROL(GammaRed)
CAPVOX_IMAGE_CONTROL(GammaGreen)
CAPVOX_IMAGE_CONTROL(GammaBlue)
CAPVOX_IMAGE_CONTROL(Saturation)
CAPVOX_IMAGE_CONTROL(Hue)
CAPVOX_IMAGE_CONTROL(Sharpness)
CAPVOX_IMAGE_CONTROL(Contrast)
CAPVOX_IMAGE_CONTROL(Brightness)
CAPVOX_IMAGE_CONTROL(WhiteLevel)
CAPVOX_IMAGE_CONTROL(BlackLevel)
#undef CAPVOX_IMAGE_CONTROL
int32_t GetDefaultSaturation(REALobject instance, uintptr_t param);
// One digitizer call fetches all seven defaults, and one is returned.
int32_t GetDefaultHue(REALobject instance, uintptr_t param);
int32_t GetDefaultSharpness(REALobject instance, uintptr_t param);
int32_t GetDefaultContrast(REALobject instance, uintptr_t param);
int32_t GetDefaultBrightness(REALobject instance, uintptr_t param);
int32_t GetDefaultWhiteLevel(REALobject instance, uintptr_t param);
int32_t GetDefaultBlackLevel(REALobject instance, uintptr_t param);
