// User data, the grabber's settings as user data, settings dialogs, and sound input.
#pragma once

#include <platform/capture.h>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

extern "C" {

// User data: typed items, several of a type (index from 1). Flattened, it is a list of
// atoms, each a 32-bit big-endian size (header included), a 32-bit type and the item's
// bytes; an atom of type kSettingsChannelAtom holds a nested list. A flattened form is
// taken whole or refused: a size below 8 or past the end, trailing bytes, nesting
// deeper than kUserDataMaxDepth or a malformed nested list are paramErr.
typedef struct UserDataRecord* UserData;
enum : OSType { kSettingsChannelAtom = 0x73676368 /* "sgch" */ };
enum : int32_t { kUserDataMaxDepth = 4, userDataItemNotFound = -2026 };
OSErr NewUserData(UserData* theUserData);
OSErr DisposeUserData(UserData theUserData);
// Replaces the handle's contents with the flattened form (empty when there are no items).
OSErr PutUserDataIntoHandle(UserData theUserData, Handle h);
OSErr NewUserDataFromHandle(Handle h, UserData* theUserData);
// Appends a copy of the handle's bytes as the last item of its type.
OSErr AddUserData(UserData theUserData, Handle data, OSType udType);
// Replaces the handle's contents with item `index` of the type.
OSErr GetUserData(UserData theUserData, Handle data, OSType udType, int32_t index);
OSErr RemoveUserData(UserData theUserData, OSType udType, int32_t index);
int16_t CountUserDataType(UserData theUserData, OSType udType);
// The first type after udType in item order (0: the first type); 0 after the last.
OSType GetNextUserDataType(UserData theUserData, OSType udType);

// Settings. A grabber's settings are one kSettingsChannelAtom per channel, in channel
// order; a channel's are its device, input, usage, bounds, play flags and data rate,
// and for video its rectangle, compressor, frame rate, frame limit and the digitizer's
// image controls, for sound its volume, rate, sample size, channel count,
// compression, record chunk size and additional rates. Every item is optional on the
// way in; a malformed or out-of-range one refuses the whole (paramErr), and nothing is
// applied. A device name that is no longer listed keeps the channel's device (and
// its input). A running grabber is stopped for the change and started again in the
// same mode: delivery times start anew; a camera that cannot start again (busy,
// unplugged) leaves it idle, the settings applied and the camera's error answered
// (deviceCantMeetRequest, noDeviceForChannel). While recording a movie, settings are
// refused (cantDoThatInCurrentMode) and the recording goes on. SGSetSettings replaces
// every channel with new ones made from the settings; the k-th new channel of a type
// keeps the output (SGSetChannelOutput) of the k-th old one.
ComponentResult SGGetSettings(SeqGrabComponent s, UserData* ud, int32_t flags);
ComponentResult SGSetSettings(SeqGrabComponent s, UserData ud, int32_t flags);
ComponentResult SGGetChannelSettings(SeqGrabComponent s, SGChannel c, UserData* ud, int32_t flags);
ComponentResult SGSetChannelSettings(SeqGrabComponent s, SGChannel c, UserData ud, int32_t flags);

// The settings dialog of a channel. The dialog is whatever the program installed
// (dialogs.h: set_settings_dialog_handler); it returns when the user closes it.
// Without one: userCanceledErr at once, nothing changed. OK applies what the user
// chose as SGSetChannelSettings would; cancel applies nothing (userCanceledErr).
typedef Boolean (*SGModalFilterProcPtr)(void* theDialog, const void* theEvent, int16_t* itemHit, intptr_t refCon);
typedef SGModalFilterProcPtr SGModalFilterUPP;
ComponentResult SGSettingsDialog(SeqGrabComponent s, SGChannel c, int16_t numPanels, Component* panelList,
                                 int32_t flags, SGModalFilterUPP proc, intptr_t procRefNum);

// Sound input of a sound channel (video channels: badComponentSelector, or 0 where
// the call answers a value). The rate is unsigned 16.16; it is the device's, one of
// 8000, 11025, 16000, 22050, 32000, 44100 and 48000 Hz, or an additional rate, and
// whole hertz (else paramErr). Samples are 8 bits ("raw " offset binary, "twos") or
// 16 bits ("twos" big-endian, "sowt" little-endian), 1 or 2 channels. The record chunk
// is 16.16 seconds, up to 10 s (default 0.1 s). Rate, parameters and chunk size cannot
// change while the grabber runs (cantDoThatInCurrentMode).
Fixed SGGetSoundInputRate(SGChannel c);  // 0 for no sound channel
ComponentResult SGSetSoundInputRate(SGChannel c, Fixed rate);
// The sound channel's device clock in its latest run: the rate it is said to run at
// and the rate measured against the platform clock (0 for a device the grabber clocks
// itself, or before a run has gone on twelve seconds). A measured clock is corrected for:
// its samples are resampled to the capture clock.
ComponentResult CapvoxGetSoundClock(SGChannel c, double* nominalHz, double* measuredHz);
ComponentResult SGGetSoundInputParameters(SGChannel c, int16_t* sampleSize, int16_t* numChannels,
                                          OSType* compressionType);
ComponentResult SGSetSoundInputParameters(SGChannel c, int16_t sampleSize, int16_t numChannels,
                                          OSType compressionType);
int32_t SGGetSoundRecordChunkSize(SGChannel c);  // 0 for no sound channel
ComponentResult SGSetSoundRecordChunkSize(SGChannel c, int32_t seconds);

// The sound input driver the channel has open (0: none). The reference goes stale
// when the channel goes or changes device.
typedef uint32_t SGSoundInputDriver;
SGSoundInputDriver SGGetSoundInputDriver(SGChannel c);

// Sound Input Manager device information. Levels are measured on the samples the
// channel captured, per device channel, 0 to 255, while the meter is on (0 otherwise).
//   "lmet" LevelMeterInfo: get the state and the level of all channels; set: an
//          int16_t, non-zero switches the meter on.
//   "plth" int16_t playthrough volume, 0 (off) to 7.
//   "chan" int16_t: the device's number of channels (get only).
//   "lmac" one int16_t level per device channel (get only).
// siUnknownInfoType for another code or a set of a read-only one; siBadRefNum for a
// stale driver; paramErr for a null buffer or a value out of range.
enum : OSType {
  siLevelMeterOnOff = 0x6C6D6574,       // "lmet"
  siPlayThruOnOff = 0x706C7468,         // "plth"
  siNumberChannels = 0x6368616E,        // "chan"
  siLevelMeterAllChannels = 0x6C6D6163, // "lmac"
};
enum : int32_t { siBadRefNum = -229 };
struct LevelMeterInfo {
  int16_t meterState;
  int16_t meterLevel;
};
OSErr SPBGetDeviceInfo(int32_t inRefNum, OSType infoType, void* infoData);
OSErr SPBSetDeviceInfo(int32_t inRefNum, OSType infoType, void* infoData);

}  // extern "C"

#pragma GCC visibility pop
