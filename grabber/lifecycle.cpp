// Opening and tearing down the sequence grabber, its channels and the timer that
// keeps it running.
#include "grabber/lifecycle.h"

#include "core/globals.h"
#include "grabber/frame_buffer.h"
#include "host/wrappers.h"
#include "support/quickdraw.h"

#include <platform/base.h>

#include <cstring>

namespace {

// The rates offered besides the device's own, 16.16 fixed point.
constexpr uint32_t kAdditionalSoundRates[5] = {8000u << 16, 11025u << 16, 16000u << 16, 22050u << 16,
                                                32000u << 16};
constexpr int16_t kSoundChannelVolume = 0x0010;

}  // namespace

void ClearGrabber(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  if (d->grabber) {
    // From inside NewFrame this closes the component in the middle of its own idle
    // call; the platform keeps it until that call has unwound.
    if (d->videoChannel) SGDisposeChannel(d->grabber, d->videoChannel);
    if (d->audioChannel) SGDisposeChannel(d->grabber, d->audioChannel);
    d->lastError = CloseComponent(d->grabber);
    d->grabber = 0;
    if (d->timer) TimerData(d->timer)->grabber = 0;
  }
  d->videoChannel = 0;
  d->audioChannel = 0;
  ClearDecompression(instance);
  if (REALobject output = d->videoOutput) {
    d->videoOutput = nullptr;
    REALUnlockObject(output);
  }
  if (REALobject output = d->audioOutput) {
    d->audioOutput = nullptr;
    REALUnlockObject(output);
  }
}

void InitGrabber(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  ClearGrabber(instance);
  // Closing the old grabber answered; what counts now is whether a new one opens.
  d->lastError = -1;

  ComponentDescription looking = {SeqGrabComponentType, 0, kAppleManufacturer, 0, 0};
  const Component component = FindNextComponent(0, &looking);
  if (!component) return;
  const ComponentInstance grabber = OpenComponent(component);
  if (!grabber) return;
  d->lastError = SGInitialize(grabber);
  if (d->lastError != noErr) {
    // Not kept, so closed here; the initialisation's error stays the answer.
    CloseComponent(grabber);
    return;
  }
  d->grabber = grabber;

  if (!d->timer) d->timer = REALnewInstance("_CapvoxTimerKTZ");
  if (!d->timer) {
    // The grabber stays open and host code can still call Idle, but nothing will
    // idle it on its own: not a success.
    d->lastError = memFullErr;
    return;
  }
  TimerData(d->timer)->grabber = d->grabber;
  REALSetPropValue(d->timer, "mode", 2);
  REALSetPropValue(d->timer, "period", 50);
}

void InitVideo(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  CGrafPtr savedPort = nullptr;
  GDHandle savedDevice = nullptr;
  GetGWorld(&savedPort, &savedDevice);
  d->lastError = -1;
  if (d->grabber) {
    SGChannel channel = 0;
    d->lastError = SGNewChannel(d->grabber, VideoMediaType, &channel);
    if (d->lastError == noErr) {
      d->lastError = SGSetGWorld(d->grabber, gGworld, nullptr);
      d->videoChannel = channel;
      // The sequence was begun on the old channel's frames.
      ClearDecompression(instance);
      d->lastError = SGSetChannelUsage(channel, seqGrabRecord);
    }
  }
  SetGWorld(savedPort, savedDevice);
}

void InitSound(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber) return;
  SGChannel channel = 0;
  d->lastError = SGNewChannel(d->grabber, SoundMediaType, &channel);
  if (d->lastError != noErr || !channel) return;
  d->audioChannel = channel;
  d->lastError = SGSetChannelUsage(channel, seqGrabRecord | seqGrabPreview);
  d->lastError = SGSetChannelVolume(channel, kSoundChannelVolume);

  Handle rates = NewHandleClear(sizeof kAdditionalSoundRates);
  if (!rates) {
    // The channel stays, without the extra rates; not a success.
    d->lastError = memFullErr;
    return;
  }
  std::memcpy(*rates, kAdditionalSoundRates, sizeof kAdditionalSoundRates);
  d->lastError = SGSetAdditionalSoundRates(channel, rates);
  DisposeHandle(rates);
}

namespace {

template <typename Call>
void Simple(REALobject instance, Call call) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber) return;
  d->lastError = call(d->grabber);
}

}  // namespace

void Pause(REALobject instance) {
  Simple(instance, [](SeqGrabComponent g) { return SGPause(g, 1); });
}

void Resume(REALobject instance) {
  Simple(instance, [](SeqGrabComponent g) { return SGPause(g, 0); });
}

void Prepare(REALobject instance) {
  Simple(instance, [](SeqGrabComponent g) { return SGPrepare(g, 0, 1); });
}

void Release(REALobject instance) {
  Simple(instance, [](SeqGrabComponent g) { return SGRelease(g); });
}

void Idle(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber) return;
  // Host code inside NewFrame may drop the last reference to the instance.
  REALLockObject(instance);
  const ComponentResult r = SGIdle(d->grabber);
  GrabberData(instance)->lastError = r;
  REALUnlockObject(instance);
}

bool GetPause(REALobject instance, uintptr_t) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber) return false;
  uint8_t paused = 0;
  d->lastError = SGGetPause(d->grabber, &paused);
  return paused != 0;
}

void TimerAction(REALobject timer) {
  if (!TimerData(timer)->grabber) return;
  // Host code inside NewFrame may close the grabber and so drop this timer.
  REALLockObject(timer);
  for (int pass = 0; pass < 2; ++pass) {
    const SeqGrabComponent g = TimerData(timer)->grabber;
    if (!g) continue;
    // A grabber closed or replaced inside the idle is not touched again.
    if (SGIdle(g) != noErr && TimerData(timer)->grabber == g) {
      SGStop(g);
      SGStartRecord(g);
    }
  }
  REALUnlockObject(timer);
}

void Close(REALobject instance) {
  grabberClassData* d = GrabberData(instance);
  DropCurrentFrame(d);
  if (REALobject timer = d->timer) {
    TimerData(timer)->grabber = 0;
    d->timer = nullptr;
    REALUnlockObject(timer);
  }
  ClearGrabber(instance);
  DisposeFrameBuffer(d);
}
