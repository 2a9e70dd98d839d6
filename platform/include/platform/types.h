// Basic types and result codes of the capture platform.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int16_t OSErr;
typedef int32_t OSStatus;
typedef int32_t ComponentResult;
typedef uint32_t OSType;
typedef int32_t Fixed;  // 16.16
typedef int32_t Size;
typedef uint8_t Boolean;
typedef int32_t TimeValue;
typedef int32_t TimeScale;
typedef char* Ptr;
typedef char** Handle;

struct Rect {
  int16_t top;
  int16_t left;
  int16_t bottom;
  int16_t right;
};

struct UnsignedWide {
  uint32_t hi;
  uint32_t lo;
};

// Objects that host code sees as Integers are opaque 32-bit values from a table with
// a generation count; 0 is "none".
typedef uint32_t Component;
typedef uint32_t ComponentInstance;
typedef ComponentInstance SeqGrabComponent;
typedef ComponentInstance VideoDigitizerComponent;
typedef uint32_t SGChannel;
typedef uint32_t SGOutput;
typedef uint32_t ImageSequence;
typedef uint32_t DecompressorComponent;

// QuickDraw.
struct OpaqueGrafPtr;
typedef OpaqueGrafPtr* CGrafPtr;
typedef CGrafPtr GWorldPtr;
typedef CGrafPtr GrafPtr;
struct PixMap;
typedef PixMap** PixMapHandle;
struct GDevice;
typedef GDevice** GDHandle;
struct ColorTable;
typedef ColorTable** CTabHandle;
struct Region;
typedef Region** RgnHandle;
typedef uint32_t GWorldFlags;
typedef int16_t QDErr;

enum : int32_t {
  noErr = 0,
  paramErr = -50,
  memFullErr = -108,
  nilHandleErr = -109,
  memWZErr = -111,
  userCanceledErr = -128,
  fnfErr = -43,
  dupFNErr = -48,
  bdNamErr = -37,
  nsvErr = -35,
  dirNFErr = -120,
  ioErr = -36,
  dskFulErr = -34,
  eofErr = -39,
  digiUnimpErr = -2201,  // the digitizer lacks the control asked for
  siUnknownInfoType = -231,
  noDeviceForChannel = -9400,
  cantDoThatInCurrentMode = -9402,
  couldntGetRequiredComponent = -9405,
  badSGChannel = -9406,
  deviceCantMeetRequest = -9408,  // busy, or no format or size the device can give
  codecErr = -8960,
  noCodecErr = -8961,
  codecBadDataErr = -8969,
};
enum : uint32_t {
  badComponentInstance = 0x80008001u,
  badComponentSelector = 0x80008002u,
};

constexpr OSType FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

}  // extern "C"
