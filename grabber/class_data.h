// Class data of CapvoxKTZ and its companion classes, their class definitions, and
// the accessors every routine uses to reach an instance's data. The host's standard
// accessors read these fields at the offsets the property tables give, so the layout
// is part of the interface: sizes are pinned in grabber/layout.cpp and in the tests.
#pragma once

#include "core/globals.h"

#include <capvox/abi.h>
#include <platform/capture.h>

#include <cstddef>
#include <cstdint>

struct grabberClassData {
  double fps;
  double averageFps;
  int32_t timeScale;
  int32_t lastSampleTime;
  REALobject timer;
  REALpicture currentFrame;
  SeqGrabComponent grabber;
  SGChannel videoChannel;
  SGChannel audioChannel;
  int32_t lastError;
  REALobject audioOutput;
  REALobject videoOutput;
  int32_t captureMode;  // 0 idle, 1 previewing, 2 recording
  Rect frameRect;
  GWorldPtr frameBuffer;
  ImageSequence decompressSequence;
  bool disableDecode;
  int32_t frameCount;
};

struct grabberTimerClassData {
  SeqGrabComponent grabber;
};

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

// Class definitions, in registration order. The host writes each one's class data
// offset into it at registration.
extern REALclassDefinition grabberOutputClass;
extern REALclassDefinition grabberDeviceClass;
extern REALclassDefinition grabberDeviceListClass;
extern REALclassDefinition grabberClass;
extern REALclassDefinition grabberTimerClass;
extern REALclassDefinition grabberDeviceInputClass;
extern REALclassDefinition grabberDeviceInputListClass;

// The "NewFrame" entry of the grabber's event table.
extern REALevent* const kNewFrameEvent;

inline grabberClassData* GrabberData(REALobject instance) {
  return ClassData<grabberClassData>(grabberClass, instance);
}
inline grabberTimerClassData* TimerData(REALobject timer) {
  return ClassData<grabberTimerClassData>(grabberTimerClass, timer);
}
inline grabberOutputClassData* OutputData(REALobject output) {
  return ClassData<grabberOutputClassData>(grabberOutputClass, output);
}
inline grabberDeviceClassData* DeviceData(REALobject device) {
  return ClassData<grabberDeviceClassData>(grabberDeviceClass, device);
}
inline grabberDeviceListClassData* DeviceListData(REALobject list) {
  return ClassData<grabberDeviceListClassData>(grabberDeviceListClass, list);
}
inline grabberDeviceInputClassData* DeviceInputData(REALobject input) {
  return ClassData<grabberDeviceInputClassData>(grabberDeviceInputClass, input);
}
inline grabberDeviceInputListClassData* DeviceInputListData(REALobject list) {
  return ClassData<grabberDeviceInputListClassData>(grabberDeviceInputListClass, list);
}
