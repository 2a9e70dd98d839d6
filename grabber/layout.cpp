// Class data and host record layout of a 32-bit build, where every word is four
// bytes: the numbers the host has always seen. LP64 sizes are pinned by the tests.
#include "grabber/class_data.h"

#include <cstddef>

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(REALclassDefinition) == 100);
static_assert(sizeof(REALproperty) == 40);
static_assert(sizeof(REALmethodDefinition) == 16);
static_assert(sizeof(REALevent) == 8);
static_assert(sizeof(REALeventInstance) == 8);
static_assert(sizeof(REALstringData) == 12);
static_assert(sizeof(REALstringRecord) == 16);
static_assert(offsetof(REALstringRecord, length) == 12);

static_assert(sizeof(grabberOutputClassData) == 20);
static_assert(offsetof(grabberOutputClassData, grabber) == 0);
static_assert(offsetof(grabberOutputClassData, output) == 4);
static_assert(offsetof(grabberOutputClassData, lastError) == 8);
static_assert(offsetof(grabberOutputClassData, flags) == 12);
static_assert(offsetof(grabberOutputClassData, nextOutput) == 16);

static_assert(sizeof(grabberDeviceClassData) == 20);
static_assert(offsetof(grabberDeviceClassData, name) == 0);
static_assert(offsetof(grabberDeviceClassData, icon) == 4);
static_assert(offsetof(grabberDeviceClassData, flags) == 8);
static_assert(offsetof(grabberDeviceClassData, deviceAvailable) == 12);
static_assert(offsetof(grabberDeviceClassData, inputs) == 16);

static_assert(sizeof(grabberDeviceListClassData) == 12);
static_assert(offsetof(grabberDeviceListClassData, selected) == 4);
static_assert(offsetof(grabberDeviceListClassData, items) == 8);
static_assert(sizeof(grabberDeviceInputListClassData) == 12);
static_assert(offsetof(grabberDeviceInputListClassData, selected) == 4);
static_assert(offsetof(grabberDeviceInputListClassData, items) == 8);

static_assert(sizeof(grabberDeviceInputClassData) == 12);
static_assert(offsetof(grabberDeviceInputClassData, icon) == 4);
static_assert(offsetof(grabberDeviceInputClassData, flags) == 8);

// The grabber's data ends with frameCount at 80. A double is 4-aligned inside a
// struct on 32-bit x86 and 8-aligned elsewhere; both register as 96.
#if defined(__i386__)
static_assert(sizeof(grabberClassData) == 84);
#else
static_assert(sizeof(grabberClassData) == 88);
#endif
static_assert(offsetof(grabberClassData, lastError) == 44);
static_assert(offsetof(grabberClassData, frameCount) == 80);
static_assert(sizeof(grabberTimerClassData) == 4);
#endif
