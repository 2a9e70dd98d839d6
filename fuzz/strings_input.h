// Layout of a strings input: a host version pick, then operations on four string
// slots until the input ends (at most kMaxOps).
//
//   u8 version: mod 3 picks 2013, 2012, 2011 (the plug-in's view of the host)
//   each operation: u8 op (mod kOps), u8 slot (mod 4), then
//     kBuild:        u8 flags (1 null bytes, 2 negative count), u16 length, bytes
//     kSetEncoding, kConvert, kGetData, kWrapperData: u8 encoding pick
//     kBuildUnicode: u8 encoding pick, u8 flags (1 zero length, 2 negative), u16 length, bytes
//     kOSTypeRoundTrip: u32 code
//     others:        nothing more
#pragma once

#include <cstdint>

namespace capvox::fuzz {

enum StringOp : uint8_t {
  kBuild,
  kSetEncoding,
  kConvert,
  kGetData,
  kCString,
  kBuildUnicode,
  kToOSType,
  kPutSystemString,
  kText,
  kData,
  kLockUnlock,
  kDrop,
  kOSTypeRoundTrip,
  kMemoryBlock,  // a live object that is not a string, in the slot
  kWrapperData,  // string data through the plug-in's wrapper (its fallback on old hosts)
  kOps
};
constexpr int kMaxOps = 32;

// Encoding picks: the host's numbers, code pages iconv knows, and one nobody knows.
constexpr uint32_t kEncodings[] = {0x0000, 0x0100, 0x0600, 0x08000100, 0x0C000100, 0xFFFF, 0x0500, 0x1234, 0x0201};
constexpr uint8_t kEncodingCount = sizeof kEncodings / sizeof kEncodings[0];

}  // namespace capvox::fuzz
