// Parameters of the video and sound channels.
#pragma once

#include "grabber/class_data.h"

#include <platform/capture.h>

// Reads and writes settings of the grabber and its video and sound channels through the instance's
// class data, without caching a value. The getters and setters put -1 in lastError first and
// replace it with the platform's result, so -1 is what remains when the component is missing.
// Frame rates cross between double and 16.16 Fixed, for which FrameRateToFixed(29.5) gives
// 1933312.
Fixed FrameRateToFixed(double rate);
int32_t GetMaximumVideoSizeWidth(REALobject instance, uintptr_t param);
int32_t GetMaximumVideoSizeHeight(REALobject instance, uintptr_t param);
REALstring GetVideoCompressor(REALobject instance, uintptr_t param);
void SetVideoCompressor(REALobject instance, uintptr_t param, REALstring value);
// Gives -2 both without a video channel and after a failed call; lastError tells the two apart.
int32_t GetRequestedDataRate(REALobject instance, uintptr_t param);
void SetRequestedDataRate(REALobject instance, uintptr_t param, int32_t value);
int32_t GetMaxFrameRate(REALobject instance, uintptr_t param);
void SetMaxFrameRate(REALobject instance, uintptr_t param, int32_t value);
int32_t GetVideoPlayFlags(REALobject instance, uintptr_t param);
void SetVideoPlayFlags(REALobject instance, uintptr_t param, int32_t value);
int32_t GetSoundPlayFlags(REALobject instance, uintptr_t param);
void SetSoundPlayFlags(REALobject instance, uintptr_t param, int32_t value);
int32_t GetSoundVolume(REALobject instance, uintptr_t param);
// Only the low 16 bits reach the platform, so 65792 sets a volume of 256.
void SetSoundVolume(REALobject instance, uintptr_t param, int32_t value);
int32_t GetDataRate(REALobject instance, uintptr_t param);
int32_t GetVideoTimeScale(REALobject instance, uintptr_t param);
int32_t GetSoundTimeScale(REALobject instance, uintptr_t param);
double GetFrameRate(REALobject instance, uintptr_t param);
void SetFrameRate(REALobject instance, uintptr_t param, double value);
int32_t GetTimeRemaining(REALobject instance, uintptr_t param);
double GetStorageSpaceRemaining(REALobject instance, uintptr_t param);
// The platform's unsigned tick count comes back signed, so 0xFFFFFFFF reads as -1.
int32_t GetMaximumRecordTime(REALobject instance, uintptr_t param);
void SetMaximumRecordTime(REALobject instance, uintptr_t param, int32_t value);
int32_t GetVideoUsage(REALobject instance, uintptr_t param);
void SetVideoUsage(REALobject instance, uintptr_t param, int32_t value);
int32_t GetAudioUsage(REALobject instance, uintptr_t param);
void SetAudioUsage(REALobject instance, uintptr_t param, int32_t value);
// A 0 from the position and size getters can be a real coordinate or a failure, so lastError has
// to be checked.
int32_t GetVideoLeft(REALobject instance, uintptr_t param);
int32_t GetVideoTop(REALobject instance, uintptr_t param);
int32_t GetVideoWidth(REALobject instance, uintptr_t param);
int32_t GetVideoHeight(REALobject instance, uintptr_t param);
int32_t GetVideoChannelLeft(REALobject instance, uintptr_t param);
int32_t GetVideoChannelTop(REALobject instance, uintptr_t param);
int32_t GetVideoChannelWidth(REALobject instance, uintptr_t param);
int32_t GetVideoChannelHeight(REALobject instance, uintptr_t param);
// Left 10 and width 640 give a right edge of 650, while left 32000 and width 1000 wrap to -32536.
void SetVideoChannelSize(REALobject instance, int32_t left, int32_t top, int32_t width, int32_t height);
void SetVideoSize(REALobject instance, int32_t left, int32_t top, int32_t width, int32_t height);
