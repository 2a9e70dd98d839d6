// Big-endian atom writing and bounds-checked reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace capvox::platform::movie {

class AtomWriter {
 public:
  explicit AtomWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint32_t v) { out_.push_back(uint8_t(v)); }
  void u16(uint32_t v) { u8(v >> 8), u8(v); }
  void u32(uint32_t v) { u16(v >> 16), u16(v); }
  void u64(uint64_t v) { u32(uint32_t(v >> 32)), u32(uint32_t(v)); }
  void fourcc(uint32_t v) { u32(v); }
  void bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  // A length-prefixed string in a field of `field` bytes (length byte included).
  void pascal(std::string_view s, size_t field) {
    size_t n = std::min(s.size(), field - 1);
    u8(uint32_t(n));
    bytes(s.data(), n);
    zeros(field - 1 - n);
  }
  // Nested atoms: begin writes a size placeholder, end patches it.
  size_t begin(uint32_t type) {
    size_t at = out_.size();
    u32(0);
    fourcc(type);
    return at;
  }
  size_t begin_full(uint32_t type, uint32_t version_flags) {
    size_t at = begin(type);
    u32(version_flags);
    return at;
  }
  void end(size_t at) { put32(out_, at, uint32_t(out_.size() - at)); }
  void patch32(size_t at, uint32_t v) { put32(out_, at, v); }
  size_t size() const { return out_.size(); }

  static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
  }

 private:
  std::vector<uint8_t>& out_;
};

// Reads from a byte range; every read past the end sets failed() and answers 0.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool failed() const { return failed_; }
  size_t left() const { return n_ - at_; }
  size_t at() const { return at_; }
  const uint8_t* here() const { return p_ + at_; }
  uint32_t u8() { return take(1) ? p_[at_ - 1] : 0; }
  uint32_t u16() { return take(2) ? uint32_t(p_[at_ - 2]) << 8 | p_[at_ - 1] : 0; }
  uint32_t u32() {
    if (!take(4)) return 0;
    const uint8_t* b = p_ + at_ - 4;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return hi << 32 | u32();
  }
  bool skip(size_t n) { return take(n); }
  bool take(size_t n) {
    if (failed_ || n > n_ - at_) {
      failed_ = true;
      return false;
    }
    at_ += n;
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
  bool failed_ = false;
};

constexpr uint32_t Tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

// Layout of every file a recording writes: "ftyp" (20 bytes), then "mdat" with a
// 64-bit size (16 bytes of header); media from kMediaStart on.
constexpr int64_t kFtypSize = 20;
constexpr int64_t kMdatAt = kFtypSize;
constexpr int64_t kMediaStart = kMdatAt + 16;
void file_header(uint8_t (&out)[kMediaStart], uint64_t mdatSize);
bool is_file_header(const uint8_t* p, size_t n);

}  // namespace capvox::platform::movie
