// Starting and stopping preview and recording, and arming the data procedure.
#include "grabber/capture_control.h"

#include "core/globals.h"
#include "grabber/frame_capture.h"

namespace {
// Arms the grabber's data procedure and starts or stops capture, with captureMode telling
// IsRecording and IsPreviewing which start succeeded last until Stop resets it. InitEvent,
// StartPreview, StartRecord and Stop set lastError to -1 first, so that value remains when the
// grabber is missing. Previewing with a video channel goes through InitEvent and then
// SGStartRecord, so captureMode, not the platform call, tells previewing from recording.
constexpr int32_t kCaptureIdle = 0;
constexpr int32_t kCapturePreviewing = 1;
constexpr int32_t kCaptureRecording = 2;
}  // namespace

void InitEvent(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->videoChannel || !d->grabber) return;
  if (!MungGrabDataUPP) MungGrabDataUPP = &MungGrabDataProc;
  // The instance travels as the reference value, which lets one shared MungGrabDataUPP serve
  // several grabbers.
  d->lastError = SGSetDataProc(d->grabber, MungGrabDataUPP, reinterpret_cast<intptr_t>(instance));
  d->lastError = SGSetGWorld(d->grabber, gGworld, nullptr);
  // No movie: captured data goes only to the data procedure.
  d->lastError = SGSetDataRef(d->grabber, nullptr, 0, seqGrabDontMakeMovie);
}

void StartPreview(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber) return;
  ComponentResult r;
  if (d->videoChannel) {
    InitEvent(instance);
    r = SGStartRecord(d->grabber);
  } else {
    r = SGStartPreview(d->grabber);
  }
  d->lastError = r;
  if (r == noErr) d->captureMode = kCapturePreviewing;
}

void StartRecord(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber) return;
  d->lastError = SGStartRecord(d->grabber);
  if (d->lastError == noErr) d->captureMode = kCaptureRecording;
}

void Stop(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber) return;
  // Detached before SGStop so that stopping delivers no more data to this instance; InitEvent
  // attaches it again below.
  if (d->videoChannel) d->lastError = SGSetDataProc(d->grabber, nullptr, 0);
  d->lastError = SGStop(d->grabber);
  d->captureMode = kCaptureIdle;
  InitEvent(instance);
}

bool IsRecording(REALobject instance, uintptr_t) {
  const grabberClassData* d = GrabberData(instance);
  return d->grabber && d->captureMode == kCaptureRecording;
}

bool IsPreviewing(REALobject instance, uintptr_t) {
  const grabberClassData* d = GrabberData(instance);
  return d->grabber && d->captureMode == kCapturePreviewing;
}
