// Class definitions and tables of CapvoxKTZ and its private timer. Entries appear in
// the order host code has always seen them; each area's routines add their rows.
#include "grabber/class_data.h"
#include "grabber/routines.h"
#include "plugin/globals.h"

#include <cstddef>

namespace {

#define STD kREALStandardAccessor
#define FIELD(f) offsetof(grabberClassData, f)
#define R(f) reinterpret_cast<void*>(&f)

REALproperty grabberProperties[] = {
    {0, "Paused", "Boolean", 0, R(GetPause), nullptr, 0, 0, 0, 0},
    {0, "FPS", "Double", 0, R(GetFPS), R(SetFPS), 0, 0, 0, 0},
    {0, "AverageFPS", "Double", 0, R(GetAverageFPS), R(SetAverageFPS), 0, 0, 0, 0},
    {0, "CurrentFrame", "Picture", 0, R(GetCurrentFrame), nullptr, FIELD(currentFrame), 0, 0, 0},
    {0, "Recording", "Boolean", 0, R(IsRecording), nullptr, 0, 0, 0, 0},
    {0, "Previewing", "Boolean", 0, R(IsPreviewing), nullptr, 0, 0, 0, 0},
    {0, "SequenceGrabberHandle", "Integer", 0, STD, nullptr, FIELD(grabber), 0, 0, 0},
    {0, "VideoChannelHandle", "Integer", 0, STD, nullptr, FIELD(videoChannel), 0, 0, 0},
    {0, "AudioChannelHandle", "Integer", 0, STD, nullptr, FIELD(audioChannel), 0, 0, 0},
    {0, "LastError", "Integer", 0, STD, STD, FIELD(lastError), 0, 0, 0},
    {0, "SettingsDialogOpen", "Boolean", 0, R(GetSettingsDialogOpen), nullptr, 0, 0, 0, 0},
    {0, "DisableDecode", "Boolean", 0, STD, R(SetDisableDecode), FIELD(disableDecode), 0, 0, 0},
};

REALmethodDefinition grabberMethods[] = {
    {R(InitGrabber), nullptr, "InitGrabber", 0},
    {R(InitFrame), nullptr, "InitFrameBuffer(width as integer, height as integer) as boolean", 0},
    {R(InitSound), nullptr, "InitSound", 0},
    {R(InitVideo), nullptr, "InitVideo", 0},
    {R(Idle), nullptr, "Idle", 0},
    {R(Close), nullptr, "Close", 0},
    {R(Pause), nullptr, "Pause", 0},
    {R(Resume), nullptr, "Resume", 0},
    {R(Stop), nullptr, "Stop", 0},
    {R(Release), nullptr, "Release", 0},
    {R(StartRecord), nullptr, "StartRecord", 0},
    {R(StartPreview), nullptr, "StartPreview", 0},
    {R(Prepare), nullptr, "Prepare", 0},
};

REALevent grabberEvents[] = {
    {"NewFrame", 0},
};

REALmethodDefinition grabberSharedMethods[] = {
    {R(getavailable), nullptr, "available as boolean", 0},
};

REALeventInstance TimerEventInstances[] = {
    {"Action", R(TimerAction)},
};

#undef R
#undef FIELD
#undef STD

template <typename T, size_t N>
constexpr uintptr_t count(T (&)[N]) {
  return N;
}

}  // namespace

REALevent* const kNewFrameEvent = &grabberEvents[0];

REALclassDefinition grabberClass = {
    kREALClassDefinitionVersion,
    "CapvoxKTZ",
    nullptr,
    sizeof(grabberClassData),
    0,
    0,
    reinterpret_cast<void*>(&Close),
    grabberProperties,
    count(grabberProperties),
    grabberMethods,
    count(grabberMethods),
    grabberEvents,
    count(grabberEvents),
    nullptr,
    0,
    0, 0, 0, 0, 0,
    4,
    0, 0,
    grabberSharedMethods,
    count(grabberSharedMethods),
};

REALclassDefinition grabberTimerClass = {
    kREALClassDefinitionVersion,
    "_CapvoxTimerKTZ",
    "Timer",
    sizeof(grabberTimerClassData),
    0,
    0,
    nullptr,
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    0,
    TimerEventInstances,
    count(TimerEventInstances),
    0, 0, 0, 0, 0,
    0,
    0, 0,
    nullptr,
    0,
};
