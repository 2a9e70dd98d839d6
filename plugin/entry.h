// The start sequence of the plug-in.
#pragma once

#include <capvox/abi.h>

// The one exported routine: stores the resolver, announces the interface version,
// reads the host version and runs PluginEntry.
extern "C" void REALPluginMain(REALResolver resolver);
void PluginEntry();
void InitGworld();
void MyREALRegisterClass(REALclassDefinition* definition);
