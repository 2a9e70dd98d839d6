// Memory Manager handles, QuickDraw offscreen worlds, Folder Manager, file specs, Core
// Foundation strings, URLs and bundles, Core Graphics bitmap contexts, the clock, movie
// start-up.
//
// The thirteen QuickDraw port and pixel-map routines are not declared here: they are
// exported by the frameworks library only and are found by name at run time.
#pragma once

#include <platform/types.h>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

extern "C" {

// Memory Manager.
Handle NewHandle(Size byteCount);
Handle NewHandleClear(Size byteCount);
void DisposeHandle(Handle h);
void HLock(Handle h);
void HUnlock(Handle h);
Size GetHandleSize(Handle h);
void SetHandleSize(Handle h, Size newSize);
OSErr MemError(void);

// Offscreen graphics worlds. Pixel formats 32, 24, 16 and 8 (bits per pixel); rows
// are padded beyond the packed width.
enum : OSType { k32ARGBPixelFormat = 32, k24RGBPixelFormat = 24, k16BE555PixelFormat = 16, k8IndexedPixelFormat = 8 };
QDErr QTNewGWorld(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect, CTabHandle cTable,
                  GDHandle aGDevice, GWorldFlags flags);

// Clock: microseconds since start-up (or the virtual clock of the testing API).
void Microseconds(UnsignedWide* microTickCount);

// Movies.
OSErr EnterMovies(void);

// Folder Manager.
struct FSRef {
  uint8_t hidden[80];
};
enum : int16_t { kOnAppropriateDisk = -32767, kSystemDomain = -32766, kLocalDomain = -32765, kUserDomain = -32763 };
enum : OSType { kFrameworksFolderType = 0x6672616D /* "fram" */ };
OSErr FSFindFolder(int16_t vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef);

// File specs: a directory ID from the platform's table of real directories and a
// length-prefixed Mac Roman name of at most 63 bytes. Every file lies on one volume.
struct FSSpec {
  int16_t vRefNum;
  int32_t parID;
  uint8_t name[64];
};
static_assert(sizeof(FSSpec) == 72 && alignof(FSSpec) == 4);
static_assert(offsetof(FSSpec, vRefNum) == 0 && offsetof(FSSpec, parID) == 4 && offsetof(FSSpec, name) == 8);
enum : int16_t { kCapvoxVolumeRefNum = -1 };

// Path (UTF-8) to file spec. The file need not exist; its parent directory must
// (else dirNFErr). The name is the last component converted to Mac Roman; one that
// does not fit the record's 63 bytes, or has no Mac Roman form that converts back to
// the same bytes, is held as a stand-in ("stem#1F.ext") that the platform maps back
// to the real name. bdNamErr when the name is empty (the path ends in '/'), ".", ".."
// or longer than the file system's 255 bytes; paramErr for a null argument. On
// failure *spec is left untouched.
OSErr CapvoxFSSpecFromPath(const char* path, FSSpec* spec);
// File spec to an absolute UTF-8 path, NUL-terminated, in at most `capacity` bytes.
// nsvErr for another volume, dirNFErr for a directory ID the table does not know,
// bdNamErr for a name that is empty, longer than 63 bytes, ".", "..", or holds '/' or
// NUL; paramErr for a null argument or a path that does not fit. On failure path[0]
// is 0 when capacity allows; nothing is written beyond capacity.
OSErr CapvoxPathFromFSSpec(const FSSpec* spec, char* path, size_t capacity);
// Fills *spec from a directory ID and a length-prefixed Mac Roman name, with the
// checks of CapvoxPathFromFSSpec (vRefNum 0 means the one volume). Answers fnfErr,
// with *spec filled, when no such file exists yet.
OSErr FSMakeFSSpec(int16_t vRefNum, int32_t dirID, const uint8_t* name, FSSpec* spec);

// Core Foundation.
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFURL* CFURLRef;
typedef struct __CFBundle* CFBundleRef;
typedef uint32_t CFStringEncoding;
enum : CFStringEncoding { kCFStringEncodingMacRoman = 0, kCFStringEncodingUTF8 = 0x08000100 };
extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFAllocatorRef kCFAllocatorSystemDefault;
void CFRelease(CFTypeRef cf);
CFTypeRef CFRetain(CFTypeRef cf);
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
// Constant strings live for the life of the process; CFRelease on them does nothing.
CFStringRef CFStringMakeConstantString(const char* cStr);
#define CFSTR(s) CFStringMakeConstantString("" s "")
CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef* fsRef);
CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory);
CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);
Boolean CFBundleLoadExecutable(CFBundleRef bundle);
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);

// Core Graphics bitmap contexts.
typedef struct CGContext* CGContextRef;
typedef struct CGColorSpace* CGColorSpaceRef;
typedef uint32_t CGBitmapInfo;
enum CGImageAlphaInfo : uint32_t {
  kCGImageAlphaNone = 0,
  kCGImageAlphaPremultipliedLast = 1,
  kCGImageAlphaPremultipliedFirst = 2,
  kCGImageAlphaLast = 3,
  kCGImageAlphaFirst = 4,
  kCGImageAlphaNoneSkipLast = 5,
  kCGImageAlphaNoneSkipFirst = 6,
  kCGImageAlphaOnly = 7,
};
CGColorSpaceRef CGColorSpaceCreateDeviceRGB(void);
void CGColorSpaceRelease(CGColorSpaceRef space);
// data may be null: the context then owns zero-filled memory of height x bytesPerRow.
CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, CGColorSpaceRef space, CGBitmapInfo bitmapInfo);
void CGContextRelease(CGContextRef c);
void* CGBitmapContextGetData(CGContextRef c);
size_t CGBitmapContextGetBitsPerPixel(CGContextRef c);
size_t CGBitmapContextGetBitsPerComponent(CGContextRef c);
size_t CGBitmapContextGetWidth(CGContextRef c);
size_t CGBitmapContextGetHeight(CGContextRef c);
size_t CGBitmapContextGetBytesPerRow(CGContextRef c);
CGImageAlphaInfo CGBitmapContextGetAlphaInfo(CGContextRef c);

}  // extern "C"

#pragma GCC visibility pop
