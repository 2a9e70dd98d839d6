/*
 * Builds host strings from bytes and four-character codes, and reads host strings back as bytes.
 * Building goes through REALBuildUnicodeString, which turns UTF-16 and UTF-32 input into UTF-8
 * strings. Reading goes through rbData for the raw bytes or rbText for Mac Roman, which converts
 * on first request and keeps the result. Both choose by host version between the host's string
 * data call and a direct look at its string record, and their destructors release what they took.
 */
#include "support/text.h"

#include "core/globals.h"
#include "host/wrappers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace capvox::support::testing {
// AllocateClearMemory raises live and FreeMemoryNow lowers it, so blocks from the one must go back
// through the other for the count to balance.
Allocations allocations;
}

namespace {

// Empty text points here, so GetMacRoman returns a readable zero byte rather than null.
const uint8_t kEmptyBytes[1] = {0};

// Old hosts hand out no string data; their string record is read directly.
void ReadStringRecord(REALstring str, const uint8_t** bytes, uint32_t* length) {
  const auto* record = reinterpret_cast<const REALstringRecord*>(str);
  // The record holds the address one before the first byte, hence the + 1 below. When it is null
  // the outputs are left untouched, so callers preset them.
  if (!record->bytesMinusOne) return;
  *bytes = reinterpret_cast<const uint8_t*>(record->bytesMinusOne + 1);
  *length = uint32_t(record->length);
}

uint32_t Utf32Unit(const uint8_t* p) {
  uint32_t unit;
  memcpy(&unit, p, 4);
  return unit;
}

bool IsCharacter(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Consumes the reference to utf16, whether or not the conversion succeeds. The encoding is set
// first because the conversion starts from the string's declared encoding.
REALstring ToUTF8(REALstring utf16) {
  REALSetStringEncoding(utf16, kREALEncodingUTF16);
  REALstring converted = REALConvertString(utf16, kREALEncodingUTF8);
  REALUnlockString(utf16);
  return converted;
}

}  // namespace

void ClearMemory(void* p, size_t count) {
  if (count) memset(p, 0, count);
}

void* AllocateClearMemory(int64_t size) {
  if (size < 0 || size > 0x7FFFFFFF) return nullptr;
  void* block = calloc(1, size_t(size));
  if (block) {
    auto& a = capvox::support::testing::allocations;
    a.count++;
    a.last_size = size;
    a.live++;
  }
  return block;
}

// Null is accepted and not counted; REALBuildUnicodeString passes it when its fixed buffer was
// enough.
void FreeMemoryNow(void* p) {
  if (p) capvox::support::testing::allocations.live--;
  free(p);
}

// The length is in bytes. Empty input gives null, not an empty string. Encodings other than UTF-16
// and UTF-32 keep their bytes and are only labelled.
REALstring REALBuildUnicodeString(const void* bytes, int32_t length, uint32_t encoding) {
  if (!bytes || length <= 0) return nullptr;

  if (encoding == kREALEncodingUTF32) {
    // Handed to the host as UTF-16: characters beyond U+FFFF become surrogate pairs,
    // and a unit that is no character (a surrogate code, or above U+10FFFF) becomes
    // U+FFFD. Trailing bytes short of a unit are ignored.
    const auto* in = static_cast<const uint8_t*>(bytes);
    const int32_t n = length / 4;
    uint16_t fixed[400];  // below 800 bytes: at most 199 characters, two units each
    uint16_t* units = fixed;
    void* block = nullptr;
    if (length >= 800) {
      // Counts one unit per character and a second for each beyond U+FFFF: 1000 bytes with 10 such
      // characters need 260 units, a block of 524 bytes. The sum is 64-bit, and
      // AllocateClearMemory refuses sizes above 0x7FFFFFFF, so 2 * written fits in int32_t later.
      int64_t count = n;
      for (int32_t i = 0; i < n; i++) {
        const uint32_t c = Utf32Unit(in + 4 * i);
        count += c > 0xFFFF && IsCharacter(c);
      }
      block = AllocateClearMemory(2 * count + 4);
      if (!block) return nullptr;
      units = static_cast<uint16_t*>(block);
    }
    int32_t written = 0;
    for (int32_t i = 0; i < n; i++) {
      const uint32_t c = Utf32Unit(in + 4 * i);
      if (!IsCharacter(c)) {
        units[written++] = 0xFFFD;
      } else if (c > 0xFFFF) {
        // For U+1F600 the offset is 0xF600: its upper bits 0x3D give 0xD83D, its low ten bits
        // 0x200 give 0xDE00.
        units[written++] = uint16_t(0xD800 + ((c - 0x10000) >> 10));
        units[written++] = uint16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        units[written++] = uint16_t(c);
      }
    }
    REALstring utf16 = originalREALBuildString(units, 2 * written);
    REALstring result = utf16 ? ToUTF8(utf16) : nullptr;
    FreeMemoryNow(block);
    return result;
  }

  REALstring str = originalREALBuildString(bytes, length);
  if (!str) return nullptr;
  if (encoding == kREALEncodingUTF16) return ToUTF8(str);
  REALSetStringEncoding(str, encoding);
  return str;
}

// The highest byte comes first on either byte order, so 0x61626364 becomes "abcd". One byte of
// 0x80 or more makes the whole string Mac Roman.
REALstring REALBuildOSTypeString(uint32_t code) {
  const uint8_t bytes[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
  const uint32_t encoding = (code & 0x80808080u) ? kREALEncodingMacRoman : kREALEncodingASCII;
  return REALBuildUnicodeString(bytes, 4, encoding);
}

// Short strings are padded with spaces and long ones cut to four bytes: "ab" gives 0x61622020. A
// null string gives four spaces.
uint32_t REALstringToOSType(REALstring str) {
  rbText text(str);
  const uint8_t* bytes = text.GetMacRoman();
  const int32_t length = text.LengthMacRoman();
  uint32_t code = 0x20202020u;
  for (int32_t i = 0; i < std::min(length, 4); i++) {
    const int shift = 24 - 8 * i;
    code = (code & ~(0xFFu << shift)) | (uint32_t(bytes[i]) << shift);
  }
  return code;
}

// Writes a length byte and then the text, with no terminator. Text of 300 bytes is cut to 255, so
// the buffer needs up to 256 bytes.
void PutSystemString(unsigned char* buffer, REALstring str) {
  rbText text(str);
  buffer[0] = 0;
  const int32_t n = std::min(text.LengthMacRoman(), 255);
  if (n > 0) memcpy(buffer + 1, text.GetMacRoman(), size_t(n));
  buffer[0] = uint8_t(n);
}

rbData::rbData(REALstring str) : stringData{}, ownsStringData(false), bytes(nullptr), length(0), string(nullptr) {
  if (!str) return;
  if (rbversion_rbversion >= 2013.0) {
    if (REALGetStringData(str, kREALEncodingRaw, &stringData)) {
      // Set even if the data proves unusable below, so that the destructor still disposes of it.
      ownsStringData = true;
      if (stringData.data && stringData.length <= UINT32_MAX) {
        bytes = static_cast<const uint8_t*>(stringData.data);
        length = uint32_t(stringData.length);
      }
    }
    return;
  }
  string = str;
  // The bytes belong to the host's string, so it is held until the destructor runs.
  REALLockString(str);
  ReadStringRecord(str, &bytes, &length);
}

rbData::~rbData() {
  if (string) REALUnlockString(string);
  if (ownsStringData) REALDisposeStringData(&stringData);
  stringData = {};
  ownsStringData = false;
  bytes = nullptr;
  length = 0;
  string = nullptr;
}

rbText::rbText(REALstring str)
    : sourceString(nullptr),
      macRomanString(nullptr),
      macRomanLength(0),
      macRomanBytes(nullptr),
      macRomanData{},
      macRomanDataOwned(false) {
  if (!str) {
    SetEmpty();
    return;
  }
  if (REALGetStringEncoding(str) == kREALEncodingRaw) {
    // Bytes without a declared encoding are read as Mac Roman.
    rbData data(str);
    // This is a new string and the other branch adds a reference, so in both cases the destructor
    // releases exactly one. Empty raw data gives null, which Convert treats as empty text.
    sourceString = REALBuildUnicodeString(data.bytes, int32_t(data.length), kREALEncodingMacRoman);
  } else {
    sourceString = str;
    REALLockString(str);
  }
  // A negative length means "not converted yet" and makes the first getter call Convert.
  macRomanLength = -1;
  macRomanBytes = nullptr;
}

rbText::~rbText() {
  if (sourceString) REALUnlockString(sourceString);
  if (macRomanString) REALUnlockString(macRomanString);
  if (macRomanDataOwned) REALDisposeStringData(&macRomanData);
  sourceString = nullptr;
  macRomanString = nullptr;
  macRomanData = {};
  macRomanDataOwned = false;
  SetEmpty();
}

void rbText::SetEmpty() {
  macRomanBytes = kEmptyBytes;
  macRomanLength = 0;
}

void rbText::Convert() {
  // Done first so that each early return leaves length 0: a failed conversion reads as empty and
  // is not tried again.
  SetEmpty();
  if (!sourceString) return;
  if (rbversion_rbversion >= 2012.0) {
    if (REALGetStringData(sourceString, kREALEncodingMacRoman, &macRomanData)) {
      macRomanDataOwned = true;
      // A count that does not fit would read as "not converted yet".
      if (macRomanData.data && macRomanData.length <= INT32_MAX) {
        macRomanBytes = static_cast<const uint8_t*>(macRomanData.data);
        macRomanLength = int32_t(macRomanData.length);
      }
    }
    return;
  }
  // Kept as a member because macRomanBytes points into this string's own storage.
  macRomanString = REALConvertString(sourceString, kREALEncodingMacRoman);
  if (!macRomanString) return;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  ReadStringRecord(macRomanString, &bytes, &length);
  if (bytes && length <= INT32_MAX) {
    macRomanBytes = bytes;
    macRomanLength = int32_t(length);
  }
}

// The pointer is good only while this rbText lives. Either getter may be called first.
const uint8_t* rbText::GetMacRoman() {
  if (macRomanLength < 0) Convert();
  return macRomanBytes;
}

int32_t rbText::LengthMacRoman() {
  if (macRomanLength < 0) Convert();
  return macRomanLength;
}
