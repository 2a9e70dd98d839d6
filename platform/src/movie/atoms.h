// Atoms of movie files, and the layout every recorded file begins with.
#pragma once

#include "../private.h"

#include "bigendian.h"

#include <platform/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace capvox::platform::movie {

// Atoms: a size, a type, then their fields or atoms nested in them.
class AtomWriter : public be::Writer {
 public:
  explicit AtomWriter(std::vector<uint8_t>& out) : be::Writer(out) {}

  void fourcc(uint32_t v) { u32(v); }
  // A length-prefixed string in a field of `field` bytes (length byte included).
  void pascal(std::string_view s, size_t field) {
    size_t n = std::min(s.size(), field - 1);
    u8(uint32_t(n));
    bytes(s.data(), n);
    zeros(field - 1 - n);
  }
  // Nested atoms: begin writes a size placeholder, end patches it.
  size_t begin(uint32_t type) {
    size_t at = size();
    u32(0);
    fourcc(type);
    return at;
  }
  size_t begin_full(uint32_t type, uint32_t version_flags) {
    size_t at = begin(type);
    u32(version_flags);
    return at;
  }
  void end(size_t at) { patch32(at, uint32_t(size() - at)); }
};

using be::Reader;

// Layout of every file a recording writes: "ftyp" (20 bytes), then "mdat" with a
// 64-bit size (16 bytes of header); media from kMediaStart on.
constexpr int64_t kFtypSize = 20;
constexpr int64_t kMdatAt = kFtypSize;
constexpr int64_t kMediaStart = kMdatAt + 16;
CAPVOX_WHITEBOX void file_header(uint8_t (&out)[kMediaStart], uint64_t mdatSize);
bool is_file_header(const uint8_t* p, size_t n);
// The 64-bit size field of "mdat" for a file `fileSize` bytes long, and where it goes.
constexpr int64_t kMdatSizeAt = kMdatAt + 8;
inline void mdat_size(uint8_t (&out)[8], int64_t fileSize) { be::put64(out, uint64_t(fileSize - kMdatAt)); }

}  // namespace capvox::platform::movie
