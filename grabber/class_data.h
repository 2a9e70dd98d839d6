// Class data of the grabber classes.
#pragma once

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
