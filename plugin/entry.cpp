// Placeholder until the entry sequence lands.
#include "plugin/globals.h"

REALResolver gResolver;
double rbversion_rbversion;
GWorldPtr gGworld;

bool getavailable() { return true; }

extern "C" __attribute__((visibility("default"))) void REALPluginMain(REALResolver resolver) { gResolver = resolver; }
