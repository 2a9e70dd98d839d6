// Memory Manager handles, QuickDraw offscreen worlds, Folder Manager, Core Foundation
// strings, URLs and bundles, Core Graphics bitmap contexts, the clock, movie start-up.
//
// The thirteen QuickDraw port and pixel-map routines are not declared here: they are
// exported by the frameworks library only and are found by name at run time.
#pragma once

#include <platform/types.h>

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
