// Routines of CapvoxKTZ and its private timer, named in the class tables, and the
// process-wide state they share.
#pragma once

#include "grabber/class_data.h"

#include <capvox/abi.h>
#include <platform/capture.h>
#include <platform/movies.h>
#include <platform/settings.h>

// The "NewFrame" entry of the grabber's event table.
extern REALevent* const kNewFrameEvent;
// The shared method "available as boolean": true, always.
bool getavailable();

// Lifecycle.
void InitGrabber(REALobject instance);
void InitVideo(REALobject instance);
void InitSound(REALobject instance);
void Pause(REALobject instance);
void Resume(REALobject instance);
void Prepare(REALobject instance);
void Release(REALobject instance);
void Idle(REALobject instance);
void Close(REALobject instance);
bool GetPause(REALobject instance, uintptr_t param);
void TimerAction(REALobject timer);
void ClearGrabber(REALobject instance);

// Frames.
extern SGDataUPP MungGrabDataUPP;
// Has the shape of the sequence grabber's data procedure, so its parameter types and their order
// are fixed by the platform.
OSErr MungGrabDataProc(SGChannel c, Ptr p, int32_t len, int32_t* offset, intptr_t chRefCon, TimeValue time,
                       int16_t writeType, intptr_t refCon);
bool InitFrame(REALobject instance, int32_t width, int32_t height);
REALpicture GetCurrentFrame(REALobject instance, uintptr_t param);
double GetFPS(REALobject instance, uintptr_t param);
void SetFPS(REALobject instance, uintptr_t param, double value);
double GetAverageFPS(REALobject instance, uintptr_t param);
void SetAverageFPS(REALobject instance, uintptr_t param, double value);
void SetDisableDecode(REALobject instance, uintptr_t param, bool value);
bool GetSettingsDialogOpen(REALobject instance, uintptr_t param);

// Teardown of what decoding draws into; each empties its field, dropping what it
// held, so a second call does nothing.
void EndSequence(grabberClassData* d);
void ClearDecompression(REALobject instance);
void DropCurrentFrame(grabberClassData* d);
void DisposeFrameBuffer(grabberClassData* d);

// Start and stop.
void InitEvent(REALobject instance);
void StartPreview(REALobject instance);
void StartRecord(REALobject instance);
void Stop(REALobject instance);
bool IsRecording(REALobject instance, uintptr_t param);
bool IsPreviewing(REALobject instance, uintptr_t param);

// Channel parameters.
Fixed FrameRateToFixed(double rate);
int32_t GetMaximumVideoSizeWidth(REALobject instance, uintptr_t param);
int32_t GetMaximumVideoSizeHeight(REALobject instance, uintptr_t param);
REALstring GetVideoCompressor(REALobject instance, uintptr_t param);
void SetVideoCompressor(REALobject instance, uintptr_t param, REALstring value);
int32_t GetRequestedDataRate(REALobject instance, uintptr_t param);
void SetRequestedDataRate(REALobject instance, uintptr_t param, int32_t value);
int32_t GetMaxFrameRate(REALobject instance, uintptr_t param);
void SetMaxFrameRate(REALobject instance, uintptr_t param, int32_t value);
int32_t GetVideoPlayFlags(REALobject instance, uintptr_t param);
void SetVideoPlayFlags(REALobject instance, uintptr_t param, int32_t value);
int32_t GetSoundPlayFlags(REALobject instance, uintptr_t param);
void SetSoundPlayFlags(REALobject instance, uintptr_t param, int32_t value);
int32_t GetSoundVolume(REALobject instance, uintptr_t param);
void SetSoundVolume(REALobject instance, uintptr_t param, int32_t value);
int32_t GetDataRate(REALobject instance, uintptr_t param);
int32_t GetVideoTimeScale(REALobject instance, uintptr_t param);
int32_t GetSoundTimeScale(REALobject instance, uintptr_t param);
double GetFrameRate(REALobject instance, uintptr_t param);
void SetFrameRate(REALobject instance, uintptr_t param, double value);
int32_t GetTimeRemaining(REALobject instance, uintptr_t param);
double GetStorageSpaceRemaining(REALobject instance, uintptr_t param);
int32_t GetMaximumRecordTime(REALobject instance, uintptr_t param);
void SetMaximumRecordTime(REALobject instance, uintptr_t param, int32_t value);
int32_t GetVideoUsage(REALobject instance, uintptr_t param);
void SetVideoUsage(REALobject instance, uintptr_t param, int32_t value);
int32_t GetAudioUsage(REALobject instance, uintptr_t param);
void SetAudioUsage(REALobject instance, uintptr_t param, int32_t value);
int32_t GetVideoLeft(REALobject instance, uintptr_t param);
int32_t GetVideoTop(REALobject instance, uintptr_t param);
int32_t GetVideoWidth(REALobject instance, uintptr_t param);
int32_t GetVideoHeight(REALobject instance, uintptr_t param);
int32_t GetVideoChannelLeft(REALobject instance, uintptr_t param);
int32_t GetVideoChannelTop(REALobject instance, uintptr_t param);
int32_t GetVideoChannelWidth(REALobject instance, uintptr_t param);
int32_t GetVideoChannelHeight(REALobject instance, uintptr_t param);
void SetVideoChannelSize(REALobject instance, int32_t left, int32_t top, int32_t width, int32_t height);
void SetVideoSize(REALobject instance, int32_t left, int32_t top, int32_t width, int32_t height);

// Image controls of the video digitizer.
#define CAPVOX_IMAGE_CONTROL(Name)                          \
  int32_t Get##Name(REALobject instance, uintptr_t param); \
  void Set##Name(REALobject instance, uintptr_t param, int32_t value);
// Each use declares a pair: this one gives int32_t GetGammaRed(instance, param) and void
// SetGammaRed(instance, param, value). A control added here needs both functions defined.
CAPVOX_IMAGE_CONTROL(GammaRed)
CAPVOX_IMAGE_CONTROL(GammaGreen)
CAPVOX_IMAGE_CONTROL(GammaBlue)
CAPVOX_IMAGE_CONTROL(Saturation)
CAPVOX_IMAGE_CONTROL(Hue)
CAPVOX_IMAGE_CONTROL(Sharpness)
CAPVOX_IMAGE_CONTROL(Contrast)
CAPVOX_IMAGE_CONTROL(Brightness)
CAPVOX_IMAGE_CONTROL(WhiteLevel)
CAPVOX_IMAGE_CONTROL(BlackLevel)
#undef CAPVOX_IMAGE_CONTROL
int32_t GetDefaultSaturation(REALobject instance, uintptr_t param);
int32_t GetDefaultHue(REALobject instance, uintptr_t param);
int32_t GetDefaultSharpness(REALobject instance, uintptr_t param);
int32_t GetDefaultContrast(REALobject instance, uintptr_t param);
int32_t GetDefaultBrightness(REALobject instance, uintptr_t param);
int32_t GetDefaultWhiteLevel(REALobject instance, uintptr_t param);
int32_t GetDefaultBlackLevel(REALobject instance, uintptr_t param);

// Devices and inputs.
REALstring GetVideoDevice(REALobject instance, uintptr_t param);
void SetVideoDevice(REALobject instance, uintptr_t param, REALstring name);
REALstring GetSoundDevice(REALobject instance, uintptr_t param);
void SetSoundDevice(REALobject instance, uintptr_t param, REALstring name);
int32_t GetVideoDeviceInput(REALobject instance, uintptr_t param);
void SetVideoDeviceInput(REALobject instance, uintptr_t param, int32_t value);
int32_t GetAudioDeviceInput(REALobject instance, uintptr_t param);
void SetAudioDeviceInput(REALobject instance, uintptr_t param, int32_t value);
REALstring GetVideoDeviceName(REALobject instance, uintptr_t param);
REALstring GetAudioDeviceName(REALobject instance, uintptr_t param);
REALstring GetVideoDeviceInputName(REALobject instance, uintptr_t param);
REALstring GetAudioDeviceInputName(REALobject instance, uintptr_t param);
REALobject VideoDeviceList(REALobject instance);
REALobject AudioDeviceList(REALobject instance);
// Builders: a new list holding the one reference creation gave, or nil.
REALobject MakeDeviceList(SeqGrabComponent grabber, SGChannel channel, int32_t* lastError);
REALobject MakeDeviceInputList(SGDeviceInputList handle);
REALpicture CopyIcon(Handle icon);
// "Item" of the device list and of the input list: twins on their own class data.
REALobject GetItem(REALobject list, int32_t index);
REALobject GetInputItem(REALobject list, int32_t index);
void CloseList(REALobject list);
void CloseInputList(REALobject list);
void CloseDevice(REALobject device);
void CloseDeviceInput(REALobject input);

// Outputs, the data output and the grabber's movie.
REALobject NewOutput(REALobject instance, REALfolderItem file, int32_t flags);
// Needs an open grabber and a file that converts to an FSSpec; otherwise lastError is -1 and the
// platform is not called.
void SetOutputFile(REALobject instance, REALfolderItem file, int32_t flags);
// Both pointers must be valid, and *file must be nil or an item whose reference this call may
// release. On failure they come back as nil and 0.
void GetOutputFile(REALobject instance, REALfolderItem* file, int32_t* flags);
// Works without an open grabber: the instance only receives lastError.
void CreateEmptyMovie(REALobject instance, REALfolderItem file);
// Nil with lastError -1 when there is no grabber or it has no movie.
REALmovie GetMovie(REALobject instance);
// Touches no lastError, so a caller learns of failure only from the nil result.
REALmovie REALbuildMovie(Movie movie);
REALobject GetVideoOutput(REALobject instance, uintptr_t param);
// The grabber keeps its own reference to the output, so the caller may drop its one afterwards.
// The video channel must already exist.
void SetVideoOutput(REALobject instance, uintptr_t param, REALobject output);
REALobject GetAudioOutput(REALobject instance, uintptr_t param);
// Same rules as SetVideoOutput, applied to the audio channel.
void SetAudioOutput(REALobject instance, uintptr_t param, REALobject output);
// In bytes, or -1.0 when the output is closed or the platform refuses.
double GetOutputMaximumOffset(REALobject output, uintptr_t param);
// Fractions are cut off and values beyond 64 bits are clamped, so no double is rejected here; the
// platform may still refuse the result.
void SetOutputMaximumOffset(REALobject output, uintptr_t param, double value);
// Tries a 64-bit query and then a 32-bit one; -1.0 means that both failed or the output is closed.
double GetOutputStorageSpaceRemaining(REALobject output, uintptr_t param);
// The output's stored flags follow only if the platform accepts the value.
void SetOutputFlags(REALobject output, uintptr_t param, int32_t value);
// Nil at the end of the chain; otherwise the caller gets a reference of its own.
REALobject GetNextOutput(REALobject output, uintptr_t param);
// The output holds a reference to next, which therefore lives at least as long as the link does.
void SetNextOutput(REALobject output, uintptr_t param, REALobject next);
// Releases the link to the next output and disposes the platform output. A repeated call finds
// both fields empty.
void CloseOutput(REALobject output);
// Settings strings and dialogs.
// True while a settings dialog runs (the grabber keeps idling under it).
extern bool InsideSettingsDialog;
// A flattening that fails answers nil with its code in `lastError`, so that it does not
// read as empty settings (nil with 0).
REALstring UserData2RBString(UserData ud, int32_t* lastError = nullptr);
// Null for a nil or empty string, or for bytes the platform cannot parse. A non-null result
// belongs to the caller, who disposes it with DisposeUserData.
UserData RBString2UserData(REALstring str);
// Reads both channel fields afresh from the grabber. Channel values copied earlier should not be
// used after it.
void UpdateChannels(grabberClassData* d, SeqGrabComponent grabber);
REALstring GetSettings(REALobject instance, uintptr_t param);
// A nil, empty or unparsable string changes nothing and leaves lastError at -1.
void SetSettings(REALobject instance, uintptr_t param, REALstring value);
// Nil with lastError 0 means empty settings; nil with another code means failure.
REALstring GetVideoSettings(REALobject instance, uintptr_t param);
// Ends the decode sequence even when the settings are not applied, unlike SetAudioSettings.
void SetVideoSettings(REALobject instance, uintptr_t param, REALstring value);
REALstring GetAudioSettings(REALobject instance, uintptr_t param);
// Also ends the decode sequence, but only once the string has been parsed.
void SetAudioSettings(REALobject instance, uintptr_t param, REALstring value);
// Returns only after the dialog closes. Host code may run meanwhile, so callers should read the
// grabber's fields again afterwards.
void VideoDialog(REALobject instance);
// Same course as VideoDialog, but the decode sequence is left running.
void SoundDialog(REALobject instance);

// Sound input.
double GetSoundInputRate(REALobject instance, uintptr_t param);
// In Hz. Stored as 16.16 fixed point, so the finest step is 1/65536 Hz.
void SetSoundInputRate(REALobject instance, uintptr_t param, double value);
// The driver's number, or 0 without a sound channel. lastError is -1 after every call, successful
// ones included.
int32_t GetSoundInputDriver(REALobject instance, uintptr_t param);
// lastError is -1 even after a successful read, so it says nothing about the value.
int32_t rbSGGetSoundRecordChunkSize(REALobject instance, uintptr_t param);
void rbSGSetSoundRecordChunkSize(REALobject instance, uintptr_t param, int32_t value);
// Null pointers are allowed and skipped. *compressionType must be nil or a string whose reference
// this call may release.
void GetSoundInputParameters(REALobject instance, int32_t* sampleSize, int32_t* numChannels,
                             REALstring* compressionType);
// Sizes and channel counts travel as 16-bit values, so keep both within that range.
void SetSoundInputParameters(REALobject instance, int32_t sampleSize, int32_t numChannels,
                             REALstring compressionType);
// Takes no param, unlike the accessors above, so it does not fit where their function type is
// expected.
bool GetSoundLevelMeter(REALobject instance);
void SetSoundLevelMeter(REALobject instance, bool value);
// Zero can mean silence or a failed query; lastError tells them apart.
int32_t GetSoundLevelMeterValue(REALobject instance);
int32_t GetPlaythrough(REALobject instance);
// Only the low 16 bits of value reach the driver.
void SetPlaythrough(REALobject instance, int32_t value);
// Two bytes for each channel. The caller owns the block; nil means no driver, no channels or a
// failure.
REALmemoryBlock GetSoundLevels(REALobject instance);
