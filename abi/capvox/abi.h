// The host's plug-in interface: the records the host and a plug-in exchange.
// Every "word" is pointer-sized so that the same record layout serves ILP32 and
// LP64 builds; sizes are pinned below for both.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Host handles: opaque, reference-counted by the host.
struct REALobjectStruct;
struct REALstringStruct;
struct REALpictureStruct;
struct REALfolderItemStruct;
struct REALmemoryBlockStruct;
struct REALmovieStruct;
struct REALgraphicsStruct;
struct REALcontrolInstanceStruct;

typedef REALobjectStruct* REALobject;
typedef REALstringStruct* REALstring;
typedef REALpictureStruct* REALpicture;
typedef REALfolderItemStruct* REALfolderItem;
typedef REALmemoryBlockStruct* REALmemoryBlock;
typedef REALmovieStruct* REALmovie;
typedef REALgraphicsStruct* REALgraphics;
typedef REALcontrolInstanceStruct* REALcontrolInstance;

// The resolver the host hands to REALPluginMain: service name -> routine, or null.
typedef void* (*REALResolver)(const char* serviceName);

// A getter or setter word with all bits set selects the host's standard accessor.
#define kREALStandardAccessor ((void*)~(uintptr_t)0)

// Record version written into word 0 of every class definition.
enum { kREALClassDefinitionVersion = 9 };

// Property entry, 10 words.
struct REALproperty {
  uintptr_t reserved0;
  const char* name;
  const char* type;
  uintptr_t reserved3;
  void* getter;  // routine, or kREALStandardAccessor
  void* setter;  // routine, kREALStandardAccessor, or null (read-only)
  uintptr_t param;  // field offset for a standard accessor; else passed through
  uintptr_t reserved7;
  uintptr_t reserved8;
  uintptr_t reserved9;
};
typedef REALproperty PropertyRecord;

// Method (and shared method) entry, 4 words.
struct REALmethodDefinition {
  void* routine;
  void* setterRoutine;  // second routine: serves assignments, or null
  const char* declaration;
  uintptr_t reserved3;
};
typedef REALmethodDefinition MethodRecord;

// Event entry, 2 words. The host fills the second word at registration and gets it
// back from the plug-in when the event is fired.
struct REALevent {
  const char* declaration;
  uintptr_t hostWord;
};

// Event-instance entry, 2 words: an event of the super class and its handler.
struct REALeventInstance {
  const char* name;
  void* routine;  // void (REALobject)
};
typedef REALeventInstance EventInstanceRecord;

// Class definition, 25 words.
struct REALclassDefinition {
  uintptr_t version;
  const char* name;
  const char* superName;
  uintptr_t dataSize;
  uintptr_t dataOffset;  // written by the host during registration
  uintptr_t reserved5;
  void* destructor;  // void (REALobject)
  REALproperty* properties;
  uintptr_t propertyCount;
  REALmethodDefinition* methods;
  uintptr_t methodCount;
  REALevent* events;
  uintptr_t eventCount;
  REALeventInstance* eventInstances;
  uintptr_t eventInstanceCount;
  uintptr_t reserved15;
  uintptr_t reserved16;
  uintptr_t reserved17;
  uintptr_t reserved18;
  uintptr_t reserved19;
  uintptr_t hostWord20;
  uintptr_t reserved21;
  uintptr_t reserved22;
  REALmethodDefinition* sharedMethods;
  uintptr_t sharedMethodCount;
};

// A string's bytes as the host hands them over.
struct REALstringData {
  const void* data;
  uintptr_t length;
  uintptr_t encoding;
};

// Picture description: the first four words are shared with the plug-in.
struct REALpictureDescription {
  uintptr_t type;
  void* data;
  uintptr_t width;
  uintptr_t height;
  uintptr_t hostPrivate[4];
};

// Description types passed to "REALLockPictureDescription".
enum {
  kREALPictureDescriptionBitmapContext = 8,  // data: the picture's bitmap context
  kREALPictureDescriptionConsoleImage = 10,  // data: the picture's true-colour image
};

// The string record of old hosts, read directly by the plug-in.
struct REALstringRecord {
  uintptr_t referenceCount;
  const char* bytesMinusOne;  // one byte before the first byte
  uintptr_t reserved;
  uintptr_t length;
};

// Text-encoding numbers carried by host strings.
enum : uint32_t {
  kREALEncodingMacRoman = 0,
  kREALEncodingUTF16 = 0x100,
  kREALEncodingASCII = 0x600,
  kREALEncodingUTF8 = 0x08000100,
  kREALEncodingUTF32 = 0x0C000100,
  kREALEncodingRaw = 0xFFFF,
};

// Field offsets of the console picture record (a true-colour GD image) that the
// plug-in reads: palette rows, true-colour flag, row table.
#if UINTPTR_MAX == 0xFFFFFFFFu
enum { kConsoleImagePaletteOffset = 0, kConsoleImageTrueColorOffset = 7224, kConsoleImageRowsOffset = 7228 };
#else
enum { kConsoleImagePaletteOffset = 0, kConsoleImageTrueColorOffset = 7248, kConsoleImageRowsOffset = 7256 };
#endif

}  // extern "C"

static_assert(sizeof(REALproperty) == 10 * sizeof(void*));
static_assert(sizeof(REALmethodDefinition) == 4 * sizeof(void*));
static_assert(sizeof(REALevent) == 2 * sizeof(void*));
static_assert(sizeof(REALeventInstance) == 2 * sizeof(void*));
static_assert(sizeof(REALclassDefinition) == 25 * sizeof(void*));
static_assert(sizeof(REALstringData) == 3 * sizeof(void*));
static_assert(sizeof(REALstringRecord) == 4 * sizeof(void*));
static_assert(offsetof(REALclassDefinition, dataOffset) == 4 * sizeof(void*));
static_assert(offsetof(REALclassDefinition, hostWord20) == 20 * sizeof(void*));
static_assert(offsetof(REALclassDefinition, sharedMethods) == 23 * sizeof(void*));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(REALclassDefinition) == 100);
static_assert(sizeof(REALproperty) == 40);
#else
static_assert(sizeof(REALclassDefinition) == 200);
static_assert(sizeof(REALproperty) == 80);
#endif
