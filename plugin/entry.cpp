// Entry point and start sequence.
#include "plugin/entry.h"

#include "core/globals.h"
#include "grabber/class_data.h"
#include "host/wrappers.h"

#include <platform/base.h>

// Brings the plug-in up when the host calls REALPluginMain with its resolver. The resolver is
// stored before PluginEntry starts the movie toolbox, creates the shared drawing port and
// registers the classes.
void InitGworld() {
  // A Rect lists top, left, bottom, right, so this is 240 high and 320 wide.
  const Rect bounds = {0, 0, 240, 320};
  QTNewGWorld(&gGworld, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0);
}

void MyREALRegisterClass(REALclassDefinition* definition) {
  // Rounds up to a multiple of 16 in the definition itself: 24 becomes 32, while 32 stays.
  if (definition->dataSize % 16 != 0) definition->dataSize = (definition->dataSize / 16 + 1) * 16;
  REALRegisterClass(definition);
}

void PluginEntry() {
  REALenterMovies();
  InitGworld();
  MyREALRegisterClass(&grabberOutputClass);
  MyREALRegisterClass(&grabberDeviceClass);
  MyREALRegisterClass(&grabberDeviceListClass);
  MyREALRegisterClass(&grabberClass);
  MyREALRegisterClass(&grabberTimerClass);
  MyREALRegisterClass(&grabberDeviceInputClass);
  MyREALRegisterClass(&grabberDeviceInputListClass);
}

extern "C" __attribute__((visibility("default"))) void REALPluginMain(REALResolver resolver) {
  gResolver = resolver;
  if (!resolver) return;  // nothing can be bound or registered without one
  // These two are asked once, here, and not cached.
  if (auto registerVersion = reinterpret_cast<void (*)(int32_t)>(resolver("RegisterPluginVersion")))
    registerVersion(9);
  // If the host lacks this service, the version keeps its initial value.
  if (auto getVersion = reinterpret_cast<double (*)()>(resolver("REALGetRBVersion")))
    rbversion_rbversion = getVersion();
  PluginEntry();
}
