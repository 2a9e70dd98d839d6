// Class definitions of the output, device, device list, device input and device
// input list classes. Host code reads these classes through the host's standard
// accessors on their class data; the routines they name come with their areas.
#include "grabber/devices.h"
#include "grabber/outputs.h"

#include <capvox/class_definition.h>

#include <cstddef>

namespace {

// Describes five companion classes to the host as tables of properties and methods, each joined to
// its class data size and destructor in a class definition. A property is served either by the
// host's standard accessor, which needs the field's offset, or by a routine, for which the offset
// is 0. Close and the destructor of a class share one routine, so it may run twice on one instance
// and has to leave the fields fit for a second pass.
#define STD kREALStandardAccessor

// The tables hold untyped pointers, so the compiler cannot check a routine's signature against its
// declaration string or accessor role.
#define R(f) reinterpret_cast<void*>(&f)
// "Close" names the destructor's routine, so host code may close early.
REALmethodDefinition grabberDeviceMethods[] = {
    {R(CloseDevice), nullptr, "Close", 0},
};
// Item hands the caller a reference of its own, and the list keeps the one it holds.
REALmethodDefinition grabberDeviceListMethods[] = {
    {R(GetItem), nullptr, "Item(index as integer) as CapvoxDeviceKTZ", 0},
    {R(CloseList), nullptr, "Close", 0},
};
REALmethodDefinition grabberDeviceInputMethods[] = {
    {R(CloseDeviceInput), nullptr, "Close", 0},
};
REALmethodDefinition grabberDeviceInputListMethods[] = {
    {R(GetInputItem), nullptr, "Item(index as integer) as CapvoxDeviceInputKTZ", 0},
    {R(CloseInputList), nullptr, "Close", 0},
};

#define OUT(f) offsetof(grabberOutputClassData, f)
// Flags is read straight from class data but written through SetOutputFlags, whereas LastError
// uses the standard accessor both ways.
REALproperty grabberOutputProperties[] = {
    {0, "LastError", "Integer", 0, STD, STD, OUT(lastError), 0, 0, 0},
    {0, "MaximumSegmentSize", "double", 0, R(GetOutputMaximumOffset), R(SetOutputMaximumOffset), 0, 0, 0, 0},
    {0, "StorageSpaceRemaining", "double", 0, R(GetOutputStorageSpaceRemaining), nullptr, 0, 0, 0, 0},
    {0, "Flags", "Integer", 0, STD, R(SetOutputFlags), OUT(flags), 0, 0, 0},
    {0, "OutputHandle", "Integer", 0, STD, nullptr, OUT(output), 0, 0, 0},
    {0, "SeqGrabHandle", "Integer", 0, STD, nullptr, OUT(grabber), 0, 0, 0},
    {0, "NextOutput", "CapvoxOutputKTZ", 0, R(GetNextOutput), R(SetNextOutput), 0, 0, 0, 0},
};
REALmethodDefinition grabberOutputMethods[] = {
    {R(CloseOutput), nullptr, "Close", 0},
};
#undef OUT

#define DEV(f) offsetof(grabberDeviceClassData, f)
// No row names a setter, so host code can read these properties but not assign them.
REALproperty grabberDeviceProperties[] = {
    {0, "Name", "String", 0, STD, nullptr, DEV(name), 0, 0, 0},
    {0, "Icon", "Picture", 0, STD, nullptr, DEV(icon), 0, 0, 0},
    {0, "Flags", "Integer", 0, STD, nullptr, DEV(flags), 0, 0, 0},
    {0, "DeviceAvailable", "Boolean", 0, STD, nullptr, DEV(deviceAvailable), 0, 0, 0},
    {0, "Inputs", "CapvoxDeviceInputListKTZ", 0, STD, nullptr, DEV(inputs), 0, 0, 0},
};
#undef DEV

#define LIST(f) offsetof(grabberDeviceListClassData, f)
REALproperty grabberDeviceListProperties[] = {
    {0, "Count", "Integer", 0, STD, nullptr, LIST(count), 0, 0, 0},
    {0, "Selected", "Integer", 0, STD, nullptr, LIST(selected), 0, 0, 0},
};
#undef LIST

#define INPUT(f) offsetof(grabberDeviceInputClassData, f)
REALproperty grabberDeviceInputProperties[] = {
    {0, "Name", "String", 0, STD, nullptr, INPUT(name), 0, 0, 0},
    {0, "Icon", "Picture", 0, STD, nullptr, INPUT(icon), 0, 0, 0},
    {0, "Flags", "Integer", 0, STD, nullptr, INPUT(flags), 0, 0, 0},
};
#undef INPUT

// Kept apart from LIST because the offsets must come from the struct this class is registered
// with, even while the two list layouts match.
#define ILIST(f) offsetof(grabberDeviceInputListClassData, f)
REALproperty grabberDeviceInputListProperties[] = {
    {0, "Count", "Integer", 0, STD, nullptr, ILIST(count), 0, 0, 0},
    {0, "Selected", "Integer", 0, STD, nullptr, ILIST(selected), 0, 0, 0},
};
#undef ILIST

#undef R
#undef STD

}  // namespace

using capvox::ClassDefinition;

// The size must be that of the struct whose offsets the property table uses, because the standard
// accessors read inside that block.
REALclassDefinition grabberOutputClass =
    ClassDefinition("CapvoxOutputKTZ", sizeof(grabberOutputClassData))
        .destructor(CloseOutput)
        .properties(grabberOutputProperties)
        .methods(grabberOutputMethods);
REALclassDefinition grabberDeviceClass =
    ClassDefinition("CapvoxDeviceKTZ", sizeof(grabberDeviceClassData))
        .destructor(CloseDevice)
        .properties(grabberDeviceProperties)
        .methods(grabberDeviceMethods);
// MakeDeviceList creates instances by this name string, so the two strings must change together.
REALclassDefinition grabberDeviceListClass =
    ClassDefinition("CapvoxDeviceListKTZ", sizeof(grabberDeviceListClassData))
        .destructor(CloseList)
        .properties(grabberDeviceListProperties)
        .methods(grabberDeviceListMethods);
REALclassDefinition grabberDeviceInputClass =
    ClassDefinition("CapvoxDeviceInputKTZ", sizeof(grabberDeviceInputClassData))
        .destructor(CloseDeviceInput)
        .properties(grabberDeviceInputProperties)
        .methods(grabberDeviceInputMethods);
REALclassDefinition grabberDeviceInputListClass =
    ClassDefinition("CapvoxDeviceInputListKTZ", sizeof(grabberDeviceInputListClassData))
        .destructor(CloseInputList)
        .properties(grabberDeviceInputListProperties)
        .methods(grabberDeviceInputListMethods);
