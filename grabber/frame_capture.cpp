// The data procedure: every captured video frame decoded into the instance's frame
// buffer, the frame rates, NewFrame; making the frame buffer, and CurrentFrame.
#include "grabber/frame_capture.h"

#include "grabber/frame_buffer.h"
#include "grabber/settings.h"
#include "host/wrappers.h"
#include "support/picture_conversion.h"
#include "support/quickdraw.h"

#include <platform/base.h>

SGDataUPP MungGrabDataUPP;

namespace {

constexpr int32_t kBlackColor = 33;
constexpr int32_t kWhiteColor = 30;

bool FitsRect(int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; }

// Begins the sequence that decodes the channel's frames into the whole frame buffer.
ComponentResult BeginSequence(grabberClassData* d, SGChannel channel) {
  Handle desc = NewHandle(0);
  ComponentResult r = SGGetChannelSampleDescription(channel, desc);
  if (r == noErr && (!desc || size_t(GetHandleSize(desc)) < sizeof(ImageDescription))) r = paramErr;
  if (r == noErr) {
    const auto* image = reinterpret_cast<const ImageDescription*>(*desc);
    const Rect source = {0, 0, image->height, image->width};
    MatrixRecord matrix;
    RectMatrix(&matrix, &source, &d->frameRect);
    r = DecompressSequenceBegin(&d->decompressSequence, reinterpret_cast<ImageDescriptionHandle>(desc),
                                d->frameBuffer, nullptr, nullptr, &matrix, srcCopy, nullptr, 0,
                                codecNormalQuality, bestSpeedCodec);
  }
  if (desc) DisposeHandle(desc);
  return r;
}

}  // namespace

OSErr MungGrabDataProc(SGChannel c, Ptr p, int32_t len, int32_t*, intptr_t, TimeValue time, int16_t,
                       intptr_t refCon) {
  auto instance = reinterpret_cast<REALobject>(refCon);
  grabberClassData* d = GrabberData(instance);
  if (c != d->videoChannel || d->disableDecode) return noErr;

  DropCurrentFrame(d);
  if (d->lastSampleTime > time) {
    d->lastSampleTime = 0;
    d->frameCount = 0;
  }
  d->frameCount = static_cast<int32_t>(static_cast<uint32_t>(d->frameCount) + 1);

  // Failures go back to the grabber as 16-bit result codes; each is tested whole.
  ComponentResult r = noErr;
  if (d->timeScale == 0) r = SGGetChannelTimeScale(c, &d->timeScale);
  if (r != noErr || !d->frameBuffer) {
    d->lastSampleTime = time;
    return static_cast<OSErr>(r);
  }
  if (d->decompressSequence == 0) {
    r = BeginSequence(d, c);
    if (r != noErr) {
      d->decompressSequence = 0;
      d->lastSampleTime = time;
      return static_cast<OSErr>(r);
    }
  }
  CodecFlags outFlags = 0;
  r = DecompressSequenceFrameS(d->decompressSequence, p, len, 0, &outFlags, nullptr);
  if (r != noErr) {
    d->lastSampleTime = time;
    return static_cast<OSErr>(r);
  }

  const int32_t interval = static_cast<int32_t>(static_cast<uint32_t>(time) - static_cast<uint32_t>(d->lastSampleTime));
  d->fps = static_cast<double>(d->timeScale) / static_cast<double>(interval);
  d->averageFps = (static_cast<double>(d->frameCount) * static_cast<double>(d->timeScale)) / static_cast<double>(time);
  d->lastSampleTime = time;

  // Nothing of the instance is used after the handler: host code there may re-enter
  // it, end the grabber or replace the frame buffer.
  if (auto handler = reinterpret_cast<void (*)(REALobject)>(
          REALGetEventInstance(reinterpret_cast<REALcontrolInstance>(instance), kNewFrameEvent)))
    handler(instance);
  return noErr;
}

bool InitFrame(REALobject instance, int32_t width, int32_t height) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  EndSequence(d);
  DisposeFrameBuffer(d);
  CGrafPtr savedPort = nullptr;
  GDHandle savedDevice = nullptr;
  GetGWorld(&savedPort, &savedDevice);

  // A size the rectangle cannot hold would wrap to another size; refused as the
  // platform refuses an empty one.
  if (!FitsRect(width) || !FitsRect(height)) {
    d->lastError = paramErr;
    return false;
  }
  const Rect bounds = {0, 0, static_cast<int16_t>(height), static_cast<int16_t>(width)};
  d->frameRect = bounds;
  // A frame buffer that Close could not dispose would leak; none is made then.
  if (!CanDisposeGWorld()) return false;
  d->lastError = QTNewGWorld(&d->frameBuffer, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0);
  if (d->lastError != noErr) {
    d->frameBuffer = nullptr;
    return false;
  }
  if (!LockPixels(GetGWorldPixMap(d->frameBuffer))) return false;

  SetGWorld(d->frameBuffer, nullptr);
  BackColor(kBlackColor);
  ForeColor(kWhiteColor);
  EraseRect(&bounds);
  SetGWorld(savedPort, savedDevice);

  DropCurrentFrame(d);
  d->currentFrame = REALBuildPictureFromGWorld(d->frameBuffer, false);
  return true;
}

REALpicture GetCurrentFrame(REALobject instance, uintptr_t) {
  grabberClassData* d = GrabberData(instance);
  if (!d->currentFrame && d->frameBuffer) d->currentFrame = REALBuildPictureFromGWorld(d->frameBuffer, false);
  if (!d->currentFrame) return nullptr;
  REALLockObject(reinterpret_cast<REALobject>(d->currentFrame));
  return d->currentFrame;
}

double GetFPS(REALobject instance, uintptr_t) { return GrabberData(instance)->fps; }
void SetFPS(REALobject instance, uintptr_t, double value) { GrabberData(instance)->fps = value; }
double GetAverageFPS(REALobject instance, uintptr_t) { return GrabberData(instance)->averageFps; }
void SetAverageFPS(REALobject instance, uintptr_t, double value) { GrabberData(instance)->averageFps = value; }

void SetDisableDecode(REALobject instance, uintptr_t, bool value) {
  grabberClassData* d = GrabberData(instance);
  d->disableDecode = value;
  EndSequence(d);
}

bool GetSettingsDialogOpen(REALobject, uintptr_t) { return InsideSettingsDialog; }
