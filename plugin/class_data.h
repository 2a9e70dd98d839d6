// Class data of the output and device classes. The host's standard accessors read
// these fields at the offsets the property tables give, so the layout is part of
// the interface: sizes are pinned in plugin/layout.cpp and in the tests.
#pragma once

#include <capvox/abi.h>
#include <platform/types.h>

#include <cstdint>

struct grabberOutputClassData {
  SeqGrabComponent grabber;  // grabber the output was made on; never cleared
  SGOutput output;           // 0 after Close
  int32_t lastError;
  int32_t flags;
  REALobject nextOutput;  // one reference held
};

struct grabberDeviceClassData {
  REALstring name;  // nil when the platform name is empty
  REALpicture icon;
  int32_t flags;
  bool deviceAvailable;
  REALobject inputs;  // CapvoxDeviceInputListKTZ, or nil
};

struct grabberDeviceListClassData {
  int32_t count;
  int32_t selected;
  REALobject* items;  // count references; from AllocateClearMemory
};

struct grabberDeviceInputClassData {
  REALstring name;
  REALpicture icon;
  int32_t flags;
};

struct grabberDeviceInputListClassData {
  int32_t count;
  int32_t selected;
  REALobject* items;
};
