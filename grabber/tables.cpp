// Class definitions and tables of CapvoxKTZ and its private timer. Entries appear in
// the order host code has always seen them; each area's routines add their rows.
#include "grabber/capture_control.h"
#include "grabber/channel_parameters.h"
#include "grabber/devices.h"
#include "grabber/frame_capture.h"
#include "grabber/image_controls.h"
#include "grabber/lifecycle.h"
#include "grabber/outputs.h"
#include "grabber/settings.h"
#include "grabber/sound_input.h"

#include <capvox/class_definition.h>

#include <cstddef>

// The shared method "available as boolean".
bool getavailable() { return true; }

namespace {

// Stands in the getter or setter slot of a property that has no routine of its own. The rows that
// use it also give FIELD(...) in the seventh slot, because the accessor has nothing else to tell
// it which member of the instance data is meant.
#define STD kREALStandardAccessor
// Byte offset of a member within grabberClassData, worked out at compile time, so members can be
// reordered without touching the tables. The offset carries no type: the type string in the same
// row has to describe the member truthfully, since the compiler can't compare the two.
#define FIELD(f) offsetof(grabberClassData, f)
// Turns a routine's address into the untyped pointer the tables hold. The cast drops the
// signature, so a routine whose parameters or result differ from its row's declaration still
// compiles and fails only when the host calls it. It also needs a name with a single overload, or
// the address is ambiguous.
#define R(f) reinterpret_cast<void*>(&f)

// Each row gives the host-visible name, its type, then getter and setter in the fifth and sixth
// slots; a null setter leaves the property without a way to assign it. The name need not match the
// routine: AudioPlayFlags goes to GetSoundPlayFlags. Slots can be mixed. DisableDecode is read
// straight from its member through STD but assigned through SetDisableDecode, so a write runs code
// and a read doesn't. LastError uses STD on both sides, so host code can overwrite it, for
// instance with 0 before a call.
REALproperty grabberProperties[] = {
    {0, "Paused", "Boolean", 0, R(GetPause), nullptr, 0, 0, 0, 0},
    {0, "FPS", "Double", 0, R(GetFPS), R(SetFPS), 0, 0, 0, 0},
    {0, "AverageFPS", "Double", 0, R(GetAverageFPS), R(SetAverageFPS), 0, 0, 0, 0},
    {0, "CurrentFrame", "Picture", 0, R(GetCurrentFrame), nullptr, FIELD(currentFrame), 0, 0, 0},
    {0, "Recording", "Boolean", 0, R(IsRecording), nullptr, 0, 0, 0, 0},
    {0, "Previewing", "Boolean", 0, R(IsPreviewing), nullptr, 0, 0, 0, 0},
    {0, "MaximumVideoWidth", "Integer", 0, R(GetMaximumVideoSizeWidth), nullptr, 0, 0, 0, 0},
    {0, "MaximumVideoHeight", "Integer", 0, R(GetMaximumVideoSizeHeight), nullptr, 0, 0, 0, 0},
    {0, "SequenceGrabberHandle", "Integer", 0, STD, nullptr, FIELD(grabber), 0, 0, 0},
    {0, "VideoChannelHandle", "Integer", 0, STD, nullptr, FIELD(videoChannel), 0, 0, 0},
    {0, "AudioChannelHandle", "Integer", 0, STD, nullptr, FIELD(audioChannel), 0, 0, 0},
    {0, "VideoCompressor", "String", 0, R(GetVideoCompressor), R(SetVideoCompressor), 0, 0, 0, 0},
    {0, "RequestedDataRate", "Integer", 0, R(GetRequestedDataRate), R(SetRequestedDataRate), 0, 0, 0, 0},
    {0, "MaxFrameRate", "Integer", 0, R(GetMaxFrameRate), R(SetMaxFrameRate), 0, 0, 0, 0},
    {0, "LastError", "Integer", 0, STD, STD, FIELD(lastError), 0, 0, 0},
    {0, "VideoPlayFlags", "Integer", 0, R(GetVideoPlayFlags), R(SetVideoPlayFlags), 0, 0, 0, 0},
    {0, "AudioPlayFlags", "Integer", 0, R(GetSoundPlayFlags), R(SetSoundPlayFlags), 0, 0, 0, 0},
    {0, "AudioVolume", "Integer", 0, R(GetSoundVolume), R(SetSoundVolume), 0, 0, 0, 0},
    {0, "DataRate", "Integer", 0, R(GetDataRate), nullptr, 0, 0, 0, 0},
    {0, "VideoTimeScale", "Integer", 0, R(GetVideoTimeScale), nullptr, 0, 0, 0, 0},
    {0, "AudioTimeScale", "Integer", 0, R(GetSoundTimeScale), nullptr, 0, 0, 0, 0},
    {0, "FrameRate", "Double", 0, R(GetFrameRate), R(SetFrameRate), 0, 0, 0, 0},
    {0, "VideoDevice", "String", 0, R(GetVideoDevice), R(SetVideoDevice), 0, 0, 0, 0},
    {0, "AudioDevice", "String", 0, R(GetSoundDevice), R(SetSoundDevice), 0, 0, 0, 0},
    {0, "VideoSettings", "String", 0, R(GetVideoSettings), R(SetVideoSettings), 0, 0, 0, 0},
    {0, "AudioSettings", "String", 0, R(GetAudioSettings), R(SetAudioSettings), 0, 0, 0, 0},
    {0, "Settings", "String", 0, R(GetSettings), R(SetSettings), 0, 0, 0, 0},
    {0, "TimeRemaining", "Integer", 0, R(GetTimeRemaining), nullptr, 0, 0, 0, 0},
    {0, "StorageSpaceRemaining", "Double", 0, R(GetStorageSpaceRemaining), nullptr, 0, 0, 0, 0},
    {0, "MaximumRecordTime", "Integer", 0, R(GetMaximumRecordTime), R(SetMaximumRecordTime), 0, 0, 0, 0},
    {0, "AudioInputRate", "double", 0, R(GetSoundInputRate), R(SetSoundInputRate), 0, 0, 0, 0},
    {0, "VideoOutput", "CapvoxOutputKTZ", 0, R(GetVideoOutput), R(SetVideoOutput), 0, 0, 0, 0},
    {0, "AudioOutput", "CapvoxOutputKTZ", 0, R(GetAudioOutput), R(SetAudioOutput), 0, 0, 0, 0},
    {0, "VideoUsage", "Integer", 0, R(GetVideoUsage), R(SetVideoUsage), 0, 0, 0, 0},
    {0, "AudioUsage", "Integer", 0, R(GetAudioUsage), R(SetAudioUsage), 0, 0, 0, 0},
    {0, "VideoLeft", "Integer", 0, R(GetVideoLeft), nullptr, 0, 0, 0, 0},
    {0, "VideoTop", "Integer", 0, R(GetVideoTop), nullptr, 0, 0, 0, 0},
    {0, "VideoWidth", "Integer", 0, R(GetVideoWidth), nullptr, 0, 0, 0, 0},
    {0, "VideoHeight", "Integer", 0, R(GetVideoHeight), nullptr, 0, 0, 0, 0},
    {0, "VideoChannelLeft", "Integer", 0, R(GetVideoChannelLeft), nullptr, 0, 0, 0, 0},
    {0, "VideoChannelTop", "Integer", 0, R(GetVideoChannelTop), nullptr, 0, 0, 0, 0},
    {0, "VideoChannelWidth", "Integer", 0, R(GetVideoChannelWidth), nullptr, 0, 0, 0, 0},
    {0, "VideoChannelHeight", "Integer", 0, R(GetVideoChannelHeight), nullptr, 0, 0, 0, 0},
    {0, "VideoGammaRed", "Integer", 0, R(GetGammaRed), R(SetGammaRed), 0, 0, 0, 0},
    {0, "VideoGammaGreen", "Integer", 0, R(GetGammaGreen), R(SetGammaGreen), 0, 0, 0, 0},
    {0, "VideoGammaBlue", "Integer", 0, R(GetGammaBlue), R(SetGammaBlue), 0, 0, 0, 0},
    {0, "VideoSaturation", "Integer", 0, R(GetSaturation), R(SetSaturation), 0, 0, 0, 0},
    {0, "VideoHue", "Integer", 0, R(GetHue), R(SetHue), 0, 0, 0, 0},
    {0, "VideoSharpness", "Integer", 0, R(GetSharpness), R(SetSharpness), 0, 0, 0, 0},
    {0, "VideoContrast", "Integer", 0, R(GetContrast), R(SetContrast), 0, 0, 0, 0},
    {0, "VideoBrightness", "Integer", 0, R(GetBrightness), R(SetBrightness), 0, 0, 0, 0},
    {0, "VideoWhiteLevel", "Integer", 0, R(GetWhiteLevel), R(SetWhiteLevel), 0, 0, 0, 0},
    {0, "VideoBlackLevel", "Integer", 0, R(GetBlackLevel), R(SetBlackLevel), 0, 0, 0, 0},
    {0, "VideoDefaultSaturation", "Integer", 0, R(GetDefaultSaturation), nullptr, 0, 0, 0, 0},
    {0, "VideoDefaultHue", "Integer", 0, R(GetDefaultHue), nullptr, 0, 0, 0, 0},
    {0, "VideoDefaultSharpness", "Integer", 0, R(GetDefaultSharpness), nullptr, 0, 0, 0, 0},
    {0, "VideoDefaultContrast", "Integer", 0, R(GetDefaultContrast), nullptr, 0, 0, 0, 0},
    {0, "VideoDefaultBrightness", "Integer", 0, R(GetDefaultBrightness), nullptr, 0, 0, 0, 0},
    {0, "VideoDefaultWhiteLevel", "Integer", 0, R(GetDefaultWhiteLevel), nullptr, 0, 0, 0, 0},
    {0, "VideoDefaultBlackLevel", "Integer", 0, R(GetDefaultBlackLevel), nullptr, 0, 0, 0, 0},
    {0, "SoundInputDriverHandle", "Integer", 0, R(GetSoundInputDriver), nullptr, 0, 0, 0, 0},
    {0, "SoundRecordChunkSize", "Integer", 0, R(rbSGGetSoundRecordChunkSize), R(rbSGSetSoundRecordChunkSize), 0, 0, 0, 0},
    {0, "VideoDeviceInput", "Integer", 0, R(GetVideoDeviceInput), R(SetVideoDeviceInput), 0, 0, 0, 0},
    {0, "AudioDeviceInput", "Integer", 0, R(GetAudioDeviceInput), R(SetAudioDeviceInput), 0, 0, 0, 0},
    {0, "VideoDeviceName", "String", 0, R(GetVideoDeviceName), nullptr, 0, 0, 0, 0},
    {0, "AudioDeviceName", "String", 0, R(GetAudioDeviceName), nullptr, 0, 0, 0, 0},
    {0, "VideoDeviceInputName", "String", 0, R(GetVideoDeviceInputName), nullptr, 0, 0, 0, 0},
    {0, "AudioDeviceInputName", "String", 0, R(GetAudioDeviceInputName), nullptr, 0, 0, 0, 0},
    {0, "SettingsDialogOpen", "Boolean", 0, R(GetSettingsDialogOpen), nullptr, 0, 0, 0, 0},
    {0, "DisableDecode", "Boolean", 0, STD, R(SetDisableDecode), FIELD(disableDecode), 0, 0, 0},
};

// The declaration string is the contract with host code: its name, parameter order and result must
// agree with the routine in the first slot, whatever that routine is called (InitFrame appears as
// InitFrameBuffer, SoundDialog as AskAudioSettings). The second slot is filled for
// SoundLevelMeterEnabled and SoundPlaythroughEnabled, which can therefore be assigned as well as
// read. Close is listed here and is also the destructor of grabberClass, so it can run once by
// request and again when the object goes away, and has to cope with an instance already closed.
REALmethodDefinition grabberMethods[] = {
    {R(SetVideoChannelSize), nullptr,
     "SetVideoChannelSize(left as integer, top as integer, width as integer, height as integer)", 0},
    {R(SetVideoSize), nullptr, "SetVideoSize(left as integer, top as integer, width as integer, height as integer)",
     0},
    {R(InitGrabber), nullptr, "InitGrabber", 0},
    {R(InitFrame), nullptr, "InitFrameBuffer(width as integer, height as integer) as boolean", 0},
    {R(InitSound), nullptr, "InitSound", 0},
    {R(InitVideo), nullptr, "InitVideo", 0},
    {R(Idle), nullptr, "Idle", 0},
    {R(Close), nullptr, "Close", 0},
    {R(Pause), nullptr, "Pause", 0},
    {R(Resume), nullptr, "Resume", 0},
    {R(CreateEmptyMovie), nullptr, "CreateEmptyMovie(file as folderitem)", 0},
    {R(Stop), nullptr, "Stop", 0},
    {R(GetMovie), nullptr, "GetMovie as movie", 0},
    {R(Release), nullptr, "Release", 0},
    {R(VideoDeviceList), nullptr, "VideoDeviceList as CapvoxDeviceListKTZ", 0},
    {R(AudioDeviceList), nullptr, "AudioDeviceList as CapvoxDeviceListKTZ", 0},
    {R(SoundDialog), nullptr, "AskAudioSettings", 0},
    {R(VideoDialog), nullptr, "AskVideoSettings", 0},
    {R(StartRecord), nullptr, "StartRecord", 0},
    {R(StartPreview), nullptr, "StartPreview", 0},
    {R(NewOutput), nullptr, "NewOutput(file as folderitem, flags as integer) as CapvoxOutputKTZ", 0},
    {R(SetOutputFile), nullptr, "SetDataOutput(file as folderitem, flags as integer)", 0},
    {R(GetOutputFile), nullptr, "GetDataOutput(byref file as folderitem, byref flags as integer)", 0},
    {R(Prepare), nullptr, "Prepare", 0},
    {R(GetSoundInputParameters), nullptr,
     "GetAudioInputParameters(byref Samplesize as integer, byref numchannels as integer, byref CompressionType as string)", 0},
    {R(SetSoundInputParameters), nullptr,
     "SetAudioInputParameters(Samplesize as integer, numchannels as integer, CompressionType as string)", 0},
    {R(GetSoundLevelMeter), R(SetSoundLevelMeter), "SoundLevelMeterEnabled as boolean", 0},
    {R(GetSoundLevelMeterValue), nullptr, "GetSoundLevelMeterValue as integer", 0},
    {R(GetPlaythrough), R(SetPlaythrough), "SoundPlaythroughEnabled as integer", 0},
    {R(GetSoundLevels), nullptr, "SoundLevels as memoryblock", 0},
};

// The declaration has no parameters and no result, so a handler is told that a frame came but not
// which one. The table can't be const: the host writes its own word into the entry, and
// REALGetEventInstance later passes that word back to find the handler.
REALevent grabberEvents[] = {
    {"NewFrame", 0},
};

// Shared methods are called on the class, with no object, which is why getavailable takes no
// instance parameter. It answers true without looking at devices or grabber state, so it says
// nothing about whether a camera is present.
REALmethodDefinition grabberSharedMethods[] = {
    {R(getavailable), nullptr, "available as boolean", 0},
};

// Here the class supplies a handler for an event its superclass defines, the reverse of
// grabberEvents, where it declares an event for host code to handle. "Action" must be spelled as
// Timer spells it, as the name is the only link between the event and TimerAction.
REALeventInstance TimerEventInstances[] = {
    {"Action", R(TimerAction)},
};

#undef R
#undef FIELD
#undef STD

}  // namespace

// The table is private to this unnamed namespace, so this pointer gives other code the entry in
// the form REALGetEventInstance takes. It is tied to index 0: a row added ahead of NewFrame would
// silently make it mean another event. It points at the table's own entry, not a copy, so the word
// the host writes there is seen through it.
REALevent* const kNewFrameEvent = &grabberEvents[0];

using capvox::ClassDefinition;

// Joins the tables above into one definition. The size given is that of the per-object data that
// the FIELD offsets index, so both must come from the same struct. A destructor is set but no
// constructor, so setting up the grabber is left to methods such as InitGrabber. The definition
// isn't const, because REALRegisterClass takes a pointer the host may write through.
REALclassDefinition grabberClass =
    ClassDefinition("CapvoxKTZ", sizeof(grabberClassData))
        .destructor(Close)
        .properties(grabberProperties)
        .methods(grabberMethods)
        .events(grabberEvents)
        .hostWord20(4)
        .sharedMethods(grabberSharedMethods);

// A subclass of the host's Timer with its own per-object data and one handler, and no properties
// or methods of its own for host code. Code that creates it by name must use this exact spelling,
// leading underscore included.
REALclassDefinition grabberTimerClass =
    ClassDefinition("_CapvoxTimerKTZ", sizeof(grabberTimerClassData))
        .superName("Timer")
        .eventInstances(TimerEventInstances);
