// Process-wide state of the plug-in, set once at start.
#pragma once

#include <capvox/abi.h>
#include <platform/types.h>

extern REALResolver gResolver;      // the host's resolver, stored first
extern double rbversion_rbversion;  // host version; 0.0 when the host does not say
extern GWorldPtr gGworld;           // shared 320x240 32-bit port for the grabbers

// The one exported routine: stores the resolver, announces the interface version,
// reads the host version and runs PluginEntry.
extern "C" void REALPluginMain(REALResolver resolver);
void PluginEntry();
void InitGworld();
void MyREALRegisterClass(REALclassDefinition* definition);
bool getavailable();

// Class definitions, in registration order.
extern REALclassDefinition grabberOutputClass;
extern REALclassDefinition grabberDeviceClass;
extern REALclassDefinition grabberDeviceListClass;
extern REALclassDefinition grabberClass;
extern REALclassDefinition grabberTimerClass;
extern REALclassDefinition grabberDeviceInputClass;
extern REALclassDefinition grabberDeviceInputListClass;

// Class data of an instance: at the instance plus the offset the host wrote.
template <typename T>
inline T* ClassData(REALclassDefinition& definition, void* instance) {
  return reinterpret_cast<T*>(static_cast<char*>(instance) + definition.dataOffset);
}
