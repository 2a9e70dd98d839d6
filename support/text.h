// Host strings from bytes and back, four-character codes, length-prefixed platform
// names, and plain zero-filled memory.
#pragma once

#include <capvox/abi.h>

#include <cstddef>
#include <cstdint>

// A new host string (one reference for the caller) or nil. UTF-16 and UTF-32 input
// comes back as UTF-8; any other encoding keeps its bytes and is marked with it.
REALstring REALBuildUnicodeString(const void* bytes, int32_t length, uint32_t encoding);
// Four bytes, most significant first, marked ASCII (Mac Roman if any byte >= 0x80).
REALstring REALBuildOSTypeString(uint32_t code);
// The first four Mac Roman bytes of the string, padded with spaces.
uint32_t REALstringToOSType(REALstring str);
// Fills a 256-byte length-prefixed buffer with the string's Mac Roman bytes (at most
// 255); nothing is written after the last byte.
void PutSystemString(unsigned char* buffer, REALstring str);

void ClearMemory(void* p, size_t count);
// Zero-filled block, or null when size is negative or does not fit in 31 bits.
void* AllocateClearMemory(int64_t size);
void FreeMemoryNow(void* p);

// The bytes of a host string as it stores them. Lives on the stack of one call.
class rbData {
 public:
  explicit rbData(REALstring str);
  ~rbData();
  rbData(const rbData&) = delete;
  rbData& operator=(const rbData&) = delete;

  REALstringData stringData;
  bool ownsStringData;
  const uint8_t* bytes;  // not terminated; null when there are none
  uint32_t length;
  REALstring string;  // held, on hosts older than 2013
};

// A host string's text as Mac Roman bytes, converted once, on first request.
class rbText {
 public:
  explicit rbText(REALstring str);
  ~rbText();
  rbText(const rbText&) = delete;
  rbText& operator=(const rbText&) = delete;

  const uint8_t* GetMacRoman();
  int32_t LengthMacRoman();

  REALstring sourceString;
  REALstring macRomanString;  // held, on hosts older than 2012
  int32_t macRomanLength;     // -1 until converted
  const uint8_t* macRomanBytes;
  REALstringData macRomanData;
  bool macRomanDataOwned;

 private:
  void Convert();
  void SetEmpty();
};

namespace capvox::support::testing {
// Blocks handed out by AllocateClearMemory, for tests linked with the static library.
struct Allocations {
  int count;            // successful allocations
  int64_t last_size;    // size of the last one
  int live;             // allocated and not yet freed with FreeMemoryNow
};
extern Allocations allocations;
}  // namespace capvox::support::testing
