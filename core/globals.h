// Process-wide state of the plug-in, set once at start, and the way every routine
// finds an instance's class data. Everything else in the plug-in may include this;
// it includes nothing of the plug-in.
#pragma once

#include <capvox/abi.h>
#include <platform/types.h>

extern REALResolver gResolver;      // the host's resolver, stored first
extern double rbversion_rbversion;  // host version; 0.0 when the host does not say
extern GWorldPtr gGworld;           // shared 320x240 32-bit port for the grabbers

// Class data of an instance: at the instance plus the offset the host wrote.
template <typename T>
inline T* ClassData(REALclassDefinition& definition, void* instance) {
  return reinterpret_cast<T*>(static_cast<char*>(instance) + definition.dataOffset);
}
