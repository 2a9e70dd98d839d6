// Class definitions of the output, device, device list, device input and device
// input list classes. Host code reads these classes through the host's standard
// accessors on their class data; the routines they name come with their areas.
#include "plugin/class_data.h"
#include "plugin/globals.h"

#include <cstddef>

namespace {

// Ties the fields of the class data structs to the property names and types that host code sees.
// Each property table pairs a name with a field offset, and Definition wraps a table and its
// struct's size into a class definition. PluginEntry later hands these definitions to the host,
// which reads the fields straight from an instance's class data. A field's type, its declared host
// type and its table entry therefore have to change together.
#define STD kREALStandardAccessor

// Takes the length from the array's type, so a new table row is counted by itself and passing a
// plain pointer does not compile.
template <typename T, size_t N>
constexpr uintptr_t count(T (&)[N]) {
  return N;
}

// The braces zero every field that is not set below, so these classes declare nothing beyond their
// name, data size and properties.
constexpr REALclassDefinition Definition(const char* name, uintptr_t dataSize, REALproperty* properties,
                                         uintptr_t propertyCount) {
  REALclassDefinition d{};
  d.version = kREALClassDefinitionVersion;
  d.name = name;
  d.dataSize = dataSize;
  d.properties = properties;
  d.propertyCount = propertyCount;
  return d;
}

#define OUT(f) offsetof(grabberOutputClassData, f)
// LastError has an accessor in both places, so host code can also assign it. The two handles have
// null in the second and can only be read. The flags and nextOutput fields are not offered as
// properties.
REALproperty grabberOutputProperties[] = {
    {0, "LastError", "Integer", 0, STD, STD, OUT(lastError), 0, 0, 0},
    {0, "OutputHandle", "Integer", 0, STD, nullptr, OUT(output), 0, 0, 0},
    {0, "SeqGrabHandle", "Integer", 0, STD, nullptr, OUT(grabber), 0, 0, 0},
};
#undef OUT

#define DEV(f) offsetof(grabberDeviceClassData, f)
// Name and Inputs can be nil, as the struct notes. The type given for Inputs must match the class
// name in grabberDeviceInputListClass below.
REALproperty grabberDeviceProperties[] = {
    {0, "Name", "String", 0, STD, nullptr, DEV(name), 0, 0, 0},
    {0, "Icon", "Picture", 0, STD, nullptr, DEV(icon), 0, 0, 0},
    {0, "Flags", "Integer", 0, STD, nullptr, DEV(flags), 0, 0, 0},
    {0, "DeviceAvailable", "Boolean", 0, STD, nullptr, DEV(deviceAvailable), 0, 0, 0},
    {0, "Inputs", "CapvoxDeviceInputListKTZ", 0, STD, nullptr, DEV(inputs), 0, 0, 0},
};
#undef DEV

#define LIST(f) offsetof(grabberDeviceListClassData, f)
// The items array has no row here, so these properties give host code the numbers but not the
// elements.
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

#define ILIST(f) offsetof(grabberDeviceInputListClassData, f)
// The fields mirror the device list's, but the offsets come from this class's own struct, so
// either layout can change without disturbing the other table.
REALproperty grabberDeviceInputListProperties[] = {
    {0, "Count", "Integer", 0, STD, nullptr, ILIST(count), 0, 0, 0},
    {0, "Selected", "Integer", 0, STD, nullptr, ILIST(selected), 0, 0, 0},
};
#undef ILIST

#undef STD

}  // namespace

// Not const, because registration rounds dataSize in place and ClassData later reads dataOffset
// from this same object.
REALclassDefinition grabberOutputClass = Definition("CapvoxOutputKTZ", sizeof(grabberOutputClassData),
                                                    grabberOutputProperties, count(grabberOutputProperties));
REALclassDefinition grabberDeviceClass = Definition("CapvoxDeviceKTZ", sizeof(grabberDeviceClassData),
                                                    grabberDeviceProperties, count(grabberDeviceProperties));
REALclassDefinition grabberDeviceListClass =
    Definition("CapvoxDeviceListKTZ", sizeof(grabberDeviceListClassData), grabberDeviceListProperties,
               count(grabberDeviceListProperties));
// With 8-byte pointers the struct takes 24 bytes: two references, the flags and 4 bytes of
// padding. Registration raises that to 32.
REALclassDefinition grabberDeviceInputClass =
    Definition("CapvoxDeviceInputKTZ", sizeof(grabberDeviceInputClassData), grabberDeviceInputProperties,
               count(grabberDeviceInputProperties));
REALclassDefinition grabberDeviceInputListClass =
    Definition("CapvoxDeviceInputListKTZ", sizeof(grabberDeviceInputListClassData),
               grabberDeviceInputListProperties, count(grabberDeviceInputListProperties));
