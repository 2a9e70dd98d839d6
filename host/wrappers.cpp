// Host-service wrappers. Each keeps its routine in a cache of its own: asked of the
// resolver while the cache is null (so a service that was missing is asked again
// next time), kept once found. A Boolean service answers one byte.
#include "host/wrappers.h"

#include "core/globals.h"

#include <cstdlib>
#include <cstring>

namespace {

// The cache comes in by reference, so a routine found here lands in the caller's own static, and
// Fn is deduced from that static's type. Returning the cache lets a caller test and call in one
// expression.
template <typename Fn>
Fn Bind(Fn& cache, const char* name) {
  // Before gResolver is set the cache simply stays null, so an early call gets the missing-service
  // answer. The cast checks nothing: the type of the caller's static must match the host routine
  // exactly.
  if (!cache && gResolver) cache = reinterpret_cast<Fn>(gResolver(name));
  return cache;
}

}  // namespace

// A static without an initialiser starts as null, which Bind relies on here and in the wrappers
// below. The name asked for often differs from the wrapper's own, as it does here.
void REALRegisterClass(REALclassDefinition* definition) {
  static void (*pRegisterClass)(REALclassDefinition*);
  if (Bind(pRegisterClass, "PluginRegisterClass")) pRegisterClass(definition);
}

// Null can mean that the service is missing or that the host answered null; a caller can't tell
// which.
REALobject REALnewInstance(const char* className) {
  static REALobject (*pNewInstance)(const char*);
  return Bind(pNewInstance, "PluginNewInstance") ? pNewInstance(className) : nullptr;
}

// Takes a reference that REALUnlockObject gives back, so calls must balance. With the service
// missing, nothing happens and nothing is reported.
void REALLockObject(REALobject obj) {
  static void (*pLockObject)(REALobject);
  if (Bind(pLockObject, "REALLockObject")) pLockObject(obj);
}

void REALUnlockObject(REALobject obj) {
  static void (*pUnlockObject)(REALobject);
  if (Bind(pUnlockObject, "REALUnlockObject")) pUnlockObject(obj);
}

void REALLockString(REALstring str) {
  static void (*pLockString)(REALstring);
  if (Bind(pLockString, "REALLockString")) pLockString(str);
}

void REALUnlockString(REALstring str) {
  static void (*pUnlockString)(REALstring);
  if (Bind(pUnlockString, "REALUnlockString")) pUnlockString(str);
}

void* REALGetEventInstance(REALcontrolInstance instance, REALevent* event) {
  // The host identifies the event by the word it wrote into the entry.
  static void* (*pGetEventInstance)(REALcontrolInstance, uintptr_t);
  // hostWord is read only once the service is found, and means something only after the class
  // holding the event has been registered. The address comes back untyped, so the caller must cast
  // it to the event's signature.
  return Bind(pGetEventInstance, "GetEventInstance") ? pGetEventInstance(instance, event->hostWord) : nullptr;
}

// Bound to the integer form of the service, so it suits properties that take an integer.
bool REALSetPropValue(REALobject obj, const char* propName, int32_t value) {
  static uint8_t (*pSetPropValue)(REALobject, const char*, int32_t);
  return Bind(pSetPropValue, "REALSetPropValueInt") ? pSetPropValue(obj, propName, value) != 0 : false;
}

bool REALGetPropValue(REALobject obj, const char* propName, bool* value) {
  // The host stores one byte, zero or not; it is read as a byte, never as a bool.
  static uint8_t (*pGetPropValue)(REALobject, const char*, uint8_t*);
  if (!Bind(pGetPropValue, "REALGetPropValueBool")) return false;
  uint8_t byte = 0;
  // *value is written only on success, so a default the caller put there survives a failure.
  if (pGetPropValue(obj, propName, &byte) == 0) return false;
  *value = byte != 0;
  return true;
}

// Looks up a framework function by its full declaration. Only the lookup service is cached here;
// callers keep the result themselves, as REALGetStringData does for LenB.
void* REALLoadFrameworkMethod(const char* declaration) {
  static void* (*pLoadGlobalMethod)(const char*, const char*);
  return Bind(pLoadGlobalMethod, "REALLoadGlobalMethod") ? pLoadGlobalMethod(nullptr, declaration) : nullptr;
}

uintptr_t REALGetClassRef(const char* className) {
  static uintptr_t (*pGetClassRef)(const char*);
  return Bind(pGetClassRef, "pluginObjectType") ? pGetClassRef(className) : 0;
}

// The length is explicit, so the bytes may hold zeros. No encoding is passed;
// REALSetStringEncoding sets it afterwards.
REALstring originalREALBuildString(const void* bytes, int32_t byteCount) {
  static REALstring (*pBuildString)(const void*, int32_t);
  return Bind(pBuildString, "REALBuildString") ? pBuildString(bytes, byteCount) : nullptr;
}

// If the service is missing, the answer 0 makes the fallback in REALGetStringData treat a string
// as needing conversion to any nonzero encoding other than raw.
uint32_t REALGetStringEncoding(REALstring str) {
  static uint32_t (*pGetStringEncoding)(REALstring);
  return Bind(pGetStringEncoding, "REALGetStringEncoding") ? pGetStringEncoding(str) : 0;
}

void REALSetStringEncoding(REALstring str, uint32_t encoding) {
  static void (*pSetStringEncoding)(REALstring, uint32_t);
  if (Bind(pSetStringEncoding, "REALSetStringEncoding")) pSetStringEncoding(str, encoding);
}

REALstring REALConvertString(REALstring str, uint32_t encoding) {
  static REALstring (*pConvertString)(REALstring, uint32_t);
  return Bind(pConvertString, "REALConvertString") ? pConvertString(str, encoding) : nullptr;
}

// On success the caller owns outData's bytes and hands them back through REALDisposeStringData.
bool REALGetStringData(REALstring str, uint32_t encoding, REALstringData* outData) {
  static uint8_t (*pGetStringData)(REALstring, uint32_t, REALstringData*);
  if (Bind(pGetStringData, "PluginGetStringData")) return pGetStringData(str, encoding, outData) != 0;

  // Older hosts: copy the bytes out through the string primitives.
  static const char* (*pCString)(REALstring);
  static int32_t (*pLenB)(REALstring);
  Bind(pCString, "StringGetCString");
  // LenB is a framework function, not a resolver service, so Bind can't fetch it. The same rule is
  // kept by hand: ask while null, then keep.
  if (!pLenB) pLenB = reinterpret_cast<int32_t (*)(REALstring)>(REALLoadFrameworkMethod("LenB( s as string ) as integer"));
  if (!pCString || !pLenB || !str) return false;

  REALstring source = str;
  bool converted = false;
  // Raw means the bytes as they stand, so it never converts; nor does a string already in the
  // wanted encoding.
  if (encoding != kREALEncodingRaw && REALGetStringEncoding(str) != encoding) {
    source = REALConvertString(str, encoding);
    if (!source) return false;
    converted = true;
  }
  const int32_t n = pLenB(source);
  const char* bytes = n > 0 ? pCString(source) : nullptr;
  // An empty string still gets a buffer and succeeds; a negative length or null bytes leave buffer
  // null. For a length of 3, 7 bytes are allocated: 3 copied, then 4 zeros.
  char* buffer = (n >= 0 && (n == 0 || bytes)) ? static_cast<char*>(malloc(size_t(n) + 4)) : nullptr;
  if (buffer) {
    if (n > 0) memcpy(buffer, bytes, size_t(n));
    // Four zero bytes end the text even for four-byte characters. They aren't counted in length.
    memset(buffer + n, 0, 4);
  }
  // Must follow the copy, as bytes points into source, and precede the failure return, so the
  // converted string is released either way.
  if (converted) REALUnlockString(source);
  if (!buffer) return false;
  outData->data = buffer;
  outData->length = uintptr_t(n);
  outData->encoding = encoding;
  return true;
}

// The free branch matches the malloc in REALGetStringData's fallback. It leaves data->data
// unchanged, so dispose of each filled record once.
void REALDisposeStringData(REALstringData* data) {
  static void (*pDisposeStringData)(REALstringData*);
  if (Bind(pDisposeStringData, "PluginDisposeStringData"))
    pDisposeStringData(data);
  else
    free(const_cast<void*>(data->data));
}

REALpicture REALNewPicture(int32_t width, int32_t height, int32_t depth) {
  static REALpicture (*pNewPicture)(int32_t, int32_t, int32_t);
  return Bind(pNewPicture, "newPicture") ? pNewPicture(width, height, depth) : nullptr;
}

// The description is usable only after a true answer, and then until REALUnlockPictureDescription.
bool REALLockPictureDescription(REALpicture pic, REALpictureDescription* description, uint32_t type) {
  static uint8_t (*pLockPictureDescription)(REALpicture, REALpictureDescription*, uint32_t);
  return Bind(pLockPictureDescription, "REALLockPictureDescription")
             ? pLockPictureDescription(pic, description, type) != 0
             : false;
}

void REALUnlockPictureDescription(REALpicture pic) {
  static void (*pUnlockPictureDescription)(REALpicture);
  if (Bind(pUnlockPictureDescription, "unlockPictureDescription")) pUnlockPictureDescription(pic);
}

void REALPictureClearCache(REALpicture pic) {
  static void (*pPictureClearCache)(REALpicture);
  if (Bind(pPictureClearCache, "REALPictureClearCache")) pPictureClearCache(pic);
}

// With the service missing, *spec is left untouched, so check the result before using it.
bool REALFSSpecFromFolderItem(FSSpec* spec, REALfolderItem item) {
  static uint8_t (*pFSSpecFromFolderItem)(FSSpec*, REALfolderItem);
  return Bind(pFSSpecFromFolderItem, "REALFSSpecFromFolderItem") ? pFSSpecFromFolderItem(spec, item) != 0 : false;
}

REALfolderItem REALFolderItemFromFSSpec(const FSSpec* spec) {
  static REALfolderItem (*pFolderItemFromFSSpec)(const FSSpec*);
  return Bind(pFolderItemFromFSSpec, "FolderItemFromFSSpec") ? pFolderItemFromFSSpec(spec) : nullptr;
}

REALmemoryBlock REALNewMemoryBlock(int32_t size) {
  static REALmemoryBlock (*pNewMemoryBlock)(int32_t);
  return Bind(pNewMemoryBlock, "newMemoryBlock") ? pNewMemoryBlock(size) : nullptr;
}

// The pointer leads into the block's own storage, so the block must stay alive while it is used.
void* REALMemoryBlockGetPtr(REALmemoryBlock block) {
  static void* (*pMemoryBlockGetPtr)(REALmemoryBlock);
  return Bind(pMemoryBlockGetPtr, "memoryBlockGetPtr") ? pMemoryBlockGetPtr(block) : nullptr;
}

// The 0 given for a missing service is also noErr, so it can't be told from success.
int32_t REALenterMovies() {
  static int32_t (*pEnterMovies)();
  return Bind(pEnterMovies, "REALenterMovies") ? pEnterMovies() : 0;
}

void REALSetMovieMovie(REALmovie movie, void* platformMovie) {
  static void (*pSetMovieMovie)(REALmovie, void*);
  if (Bind(pSetMovieMovie, "REALSetMovieMovie")) pSetMovieMovie(movie, platformMovie);
}
