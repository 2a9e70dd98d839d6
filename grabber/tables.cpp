// Class definitions and tables of CapvoxKTZ and its private timer. Entries appear in
// the order host code has always seen them; each area's routines add their rows.
#include "grabber/class_data.h"
#include "plugin/globals.h"

#include <cstddef>

namespace {

#define STD kREALStandardAccessor
#define FIELD(f) offsetof(grabberClassData, f)

REALproperty grabberProperties[] = {
    {0, "SequenceGrabberHandle", "Integer", 0, STD, nullptr, FIELD(grabber), 0, 0, 0},
    {0, "VideoChannelHandle", "Integer", 0, STD, nullptr, FIELD(videoChannel), 0, 0, 0},
    {0, "AudioChannelHandle", "Integer", 0, STD, nullptr, FIELD(audioChannel), 0, 0, 0},
    {0, "LastError", "Integer", 0, STD, STD, FIELD(lastError), 0, 0, 0},
};

REALevent grabberEvents[] = {
    {"NewFrame", 0},
};

REALmethodDefinition grabberSharedMethods[] = {
    {reinterpret_cast<void*>(&getavailable), nullptr, "available as boolean", 0},
};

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
    nullptr,
    grabberProperties,
    count(grabberProperties),
    nullptr,
    0,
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
    nullptr,
    0,
    0, 0, 0, 0, 0,
    0,
    0, 0,
    nullptr,
    0,
};
