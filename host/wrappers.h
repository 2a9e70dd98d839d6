// Host services, each bound by name through the resolver on first use and cached.
// A missing service answers nil, 0 or false.
#pragma once

#include <capvox/abi.h>
#include <cstdint>

struct FSSpec;

void REALRegisterClass(REALclassDefinition* definition);
REALobject REALnewInstance(const char* className);
void REALLockObject(REALobject obj);
void REALUnlockObject(REALobject obj);
void REALLockString(REALstring str);
void REALUnlockString(REALstring str);
// Address of the host-code routine attached to the event on the instance, or null.
void* REALGetEventInstance(REALcontrolInstance instance, REALevent* event);
bool REALSetPropValue(REALobject obj, const char* propName, int32_t value);
bool REALGetPropValue(REALobject obj, const char* propName, bool* value);
void* REALLoadFrameworkMethod(const char* declaration);
uintptr_t REALGetClassRef(const char* className);
REALstring originalREALBuildString(const void* bytes, int32_t byteCount);
uint32_t REALGetStringEncoding(REALstring str);
void REALSetStringEncoding(REALstring str, uint32_t encoding);
REALstring REALConvertString(REALstring str, uint32_t encoding);
bool REALGetStringData(REALstring str, uint32_t encoding, REALstringData* outData);
void REALDisposeStringData(REALstringData* data);
REALpicture REALNewPicture(int32_t width, int32_t height, int32_t depth);
bool REALLockPictureDescription(REALpicture pic, REALpictureDescription* description, uint32_t type);
void REALUnlockPictureDescription(REALpicture pic);
void REALPictureClearCache(REALpicture pic);
bool REALFSSpecFromFolderItem(FSSpec* spec, REALfolderItem item);
REALfolderItem REALFolderItemFromFSSpec(const FSSpec* spec);
REALmemoryBlock REALNewMemoryBlock(int32_t size);
void* REALMemoryBlockGetPtr(REALmemoryBlock block);
int32_t REALenterMovies();
void REALSetMovieMovie(REALmovie movie, void* platformMovie);
