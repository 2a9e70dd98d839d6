// Big-endian fields, as movies, their journals, user data and saved settings store
// them: written onto the end of a byte vector, and read with every read checked.
#pragma once

#include "private.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace capvox::platform::be {

inline uint32_t get16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t get32(const uint8_t* p) { return get16(p) << 16 | get16(p + 2); }
inline uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }
inline void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
inline void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v); }
inline void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v >> 32)), put32(p + 4, uint32_t(v)); }

// Appends to a vector it is given, or to bytes of its own that take() hands over.
class Writer {
 public:
  Writer() : out_(&own_) {}
  explicit Writer(std::vector<uint8_t>& out) : out_(&out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& u8(uint32_t v) {
    out_->push_back(uint8_t(v));
    return *this;
  }
  Writer& u16(uint32_t v) { return put<2>(v, put16); }
  Writer& u32(uint32_t v) { return put<4>(v, put32); }
  Writer& u64(uint64_t v) { return put<8>(v, put64); }
  Writer& bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
    return *this;
  }
  Writer& zeros(size_t n) {
    out_->insert(out_->end(), n, 0);
    return *this;
  }
  // Overwrites four bytes written before.
  void patch32(size_t at, uint32_t v) { put32(out_->data() + at, v); }
  size_t size() const { return out_->size(); }
  std::vector<uint8_t> take() { return std::move(*out_); }

 private:
  template <size_t N, typename V, typename Put>
  Writer& put(V v, Put p) {
    size_t at = out_->size();
    out_->resize(at + N);
    p(out_->data() + at, v);
    return *this;
  }

  std::vector<uint8_t> own_;
  std::vector<uint8_t>* out_;
};

// Reads from a byte range; every read past the end sets failed() and answers 0.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  explicit Reader(const std::vector<uint8_t>& b) : Reader(b.data(), b.size()) {}
  bool failed() const { return failed_; }
  size_t left() const { return n_ - at_; }
  size_t at() const { return at_; }
  const uint8_t* here() const { return p_ + at_; }
  uint32_t u8() { return take(1) ? p_[at_ - 1] : 0; }
  uint32_t u16() { return take(2) ? get16(p_ + at_ - 2) : 0; }
  uint32_t u32() { return take(4) ? get32(p_ + at_ - 4) : 0; }
  uint64_t u64() { return take(8) ? get64(p_ + at_ - 8) : 0; }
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

}  // namespace capvox::platform::be
