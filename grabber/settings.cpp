// Settings strings (the platform's flattened user data, byte for byte) and the
// settings dialogs of the video and sound channels.
#include "grabber/settings.h"

#include "grabber/frame_buffer.h"
#include "host/wrappers.h"
#include "support/quickdraw.h"
#include "support/text.h"

#include <platform/base.h>
#include <platform/settings.h>

#include <cstring>

namespace {

// Converts between the platform's user data and host strings, and uses that to read and write
// settings for the whole grabber or for one channel. Reading goes from the platform through
// UserData2RBString; writing goes through RBString2UserData, ends the decode sequence, applies the
// data and then has UpdateChannels look the channels up again. The dialogs run with the grabber's
// drawing target swapped out and restored afterwards. UserData2RBString disposes the user data it
// is given, whereas RBString2UserData leaves its result to the caller.
constexpr uint32_t kRawBytesEncoding = 0xFFFF;

REALstring ChannelSettings(REALobject instance, SGChannel grabberClassData::*field) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  const SGChannel channel = d->*field;
  if (!channel || !d->grabber) return nullptr;
  UserData ud = nullptr;
  d->lastError = SGGetChannelSettings(d->grabber, channel, &ud, 0);
  if (d->lastError != noErr) return nullptr;
  // The conversion overwrites lastError only on failure, so empty settings come back as nil with
  // 0.
  return UserData2RBString(ud, &d->lastError);
}

// Applies a channel's settings; true when it asked the platform.
bool SetChannelSettings(REALobject instance, SGChannel grabberClassData::*field, REALstring value) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  const SGChannel channel = d->*field;
  if (!d->grabber || !channel) return false;
  UserData ud = RBString2UserData(value);
  if (!ud) return false;
  // Placed after the checks: a string that cannot be parsed leaves the sequence running.
  EndSequence(d);
  d->lastError = SGSetChannelSettings(d->grabber, channel, ud, 0);
  DisposeUserData(ud);
  // Runs whether or not the settings were accepted, since the attempt may have changed the
  // grabber's channels.
  UpdateChannels(d, d->grabber);
  return true;
}

void Dialog(REALobject instance, bool video) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  const SGChannel channel = video ? d->videoChannel : d->audioChannel;
  if (!d->grabber || !channel) return;
  const SeqGrabComponent grabber = d->grabber;

  CGrafPtr savedPort = nullptr;
  GDHandle savedDevice = nullptr;
  // Two targets are saved: the current port here and the grabber's own below. Both are put back
  // after the dialog.
  GetGWorld(&savedPort, &savedDevice);
  CGrafPtr grabberPort = nullptr;
  GDHandle grabberDevice = nullptr;
  SGGetGWorld(grabber, &grabberPort, &grabberDevice);
  SGSetGWorld(grabber, nullptr, nullptr);
  SGIdle(grabber);

  // Host code in NewFrame may drop the last reference while the dialog idles.
  REALLockObject(instance);
  InsideSettingsDialog = true;
  const ComponentResult r = SGSettingsDialog(grabber, channel, 0, nullptr, 0, nullptr, 0);
  InsideSettingsDialog = false;
  // Fetched again because host code may have run during the dialog. The lock taken above keeps the
  // instance alive up to the last line.
  d = GrabberData(instance);
  d->lastError = r;
  if (video) EndSequence(d);
  SGSetGWorld(grabber, grabberPort, grabberDevice);
  SetGWorld(savedPort, savedDevice);
  REALUnlockObject(instance);
}

}  // namespace

bool InsideSettingsDialog;

REALstring UserData2RBString(UserData ud, int32_t* lastError) {
  if (!ud) return nullptr;
  Handle h = NewHandle(0);
  if (!h) {
    if (lastError) *lastError = memFullErr;
    // The user data is disposed on each path past the null check, so callers must not touch it
    // again.
    DisposeUserData(ud);
    return nullptr;
  }
  if (const OSErr r = PutUserDataIntoHandle(ud, h); r != noErr) {
    if (lastError) *lastError = r;
    DisposeHandle(h);
    DisposeUserData(ud);
    return nullptr;
  }
  REALstring result = nullptr;
  const Size size = GetHandleSize(h);
  // An empty handle yields nil without touching lastError, which is how callers tell it from a
  // failure.
  if (size > 0) {
    HLock(h);
    result = REALBuildUnicodeString(*h, size, kRawBytesEncoding);
    HUnlock(h);
  }
  DisposeHandle(h);
  DisposeUserData(ud);
  return result;
}

UserData RBString2UserData(REALstring str) {
  if (!str) return nullptr;
  Handle h = nullptr;
  {
    rbData data(str);
    // The upper bound keeps the length positive when it is cast to the signed Size.
    if (!data.bytes || data.length == 0 || data.length > 0x7FFFFFFFu) return nullptr;
    h = NewHandle(Size(data.length));
    if (!h) return nullptr;
    HLock(h);
    std::memcpy(*h, data.bytes, data.length);
    HUnlock(h);
  }
  UserData ud = nullptr;
  const OSErr r = NewUserDataFromHandle(h, &ud);
  // Disposed whatever the outcome.
  DisposeHandle(h);
  if (r != noErr) {
    // A platform that answered an error and still made something does not leak it.
    if (ud) DisposeUserData(ud);
    return nullptr;
  }
  return ud;
}

void UpdateChannels(grabberClassData* d, SeqGrabComponent grabber) {
  d->videoChannel = 0;
  d->audioChannel = 0;
  // Indexes start at 1 and the scan ends at the first error. With sound at 1, video at 2 and sound
  // at 3, audioChannel ends up as the third channel, because later matches overwrite earlier ones.
  // A type that is not found leaves its field 0.
  for (int16_t index = 1; index <= 10; ++index) {
    SGChannel channel = 0;
    OSType type = 0;
    if (SGGetIndChannel(grabber, index, &channel, &type) != noErr) break;
    if (type == SoundMediaType) d->audioChannel = channel;
    else if (type == VideoMediaType) d->videoChannel = channel;
  }
}

REALstring GetSettings(REALobject instance, uintptr_t) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber) return nullptr;
  UserData ud = nullptr;
  d->lastError = SGGetSettings(d->grabber, &ud, 0);
  if (d->lastError != noErr) return nullptr;
  return UserData2RBString(ud, &d->lastError);
}

void SetSettings(REALobject instance, uintptr_t, REALstring value) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber) return;
  UserData ud = RBString2UserData(value);
  if (!ud) return;
  // The old sequence goes before the new settings arrive, as they may change the picture it was
  // set up for.
  EndSequence(d);
  d->lastError = SGSetSettings(d->grabber, ud, 0);
  DisposeUserData(ud);
  UpdateChannels(d, d->grabber);
}

REALstring GetVideoSettings(REALobject instance, uintptr_t) {
  return ChannelSettings(instance, &grabberClassData::videoChannel);
}

void SetVideoSettings(REALobject instance, uintptr_t, REALstring value) {
  SetChannelSettings(instance, &grabberClassData::videoChannel, value);
  // Ended on every call, applied or not.
  EndSequence(GrabberData(instance));
}

REALstring GetAudioSettings(REALobject instance, uintptr_t) {
  return ChannelSettings(instance, &grabberClassData::audioChannel);
}

void SetAudioSettings(REALobject instance, uintptr_t, REALstring value) {
  SetChannelSettings(instance, &grabberClassData::audioChannel, value);
}

void VideoDialog(REALobject instance) { Dialog(instance, true); }

void SoundDialog(REALobject instance) { Dialog(instance, false); }
