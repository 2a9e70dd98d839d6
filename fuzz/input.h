// Reading fuzzer input front to back, and writing seeds in the same layout. Past the
// end every read answers zero, so any input is a complete one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace capvox::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}

  bool empty() const { return left_ == 0; }
  size_t left() const { return left_; }

  uint8_t u8() {
    if (!left_) return 0;
    --left_;
    return *p_++;
  }
  uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
  uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
  // A value in [lo, hi], from two bytes.
  int range(int lo, int hi) { return lo + int(u16() % uint32_t(hi - lo + 1)); }
  // Up to n bytes.
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min(n, left_);
    std::vector<uint8_t> out(p_, p_ + n);
    p_ += n, left_ -= n;
    return out;
  }
  std::vector<uint8_t> rest() { return bytes(left_); }
  // A length byte and that many bytes; 0xFF is "no string".
  std::optional<std::string> str() {
    uint8_t n = u8();
    if (n == 0xFF) return std::nullopt;
    auto b = bytes(n);
    return std::string(b.begin(), b.end());
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

class Seed {
 public:
  Seed& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Seed& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  Seed& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
  // The two bytes that Input::range(lo, hi) reads back as v.
  Seed& range(int lo, int v) { return u16(uint16_t(v - lo)); }
  Seed& bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
    return *this;
  }
  Seed& bytes(const std::vector<uint8_t>& b) { return bytes(b.data(), b.size()); }
  Seed& str(const std::string& s) { return u8(uint8_t(s.size())).bytes(s.data(), s.size()); }
  Seed& nostr() { return u8(0xFF); }
  const std::vector<uint8_t>& data() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// CAPVOX_FUZZ_TRACE=1 prints what each run did, for reading a reproducer.
inline bool trace() {
  static const bool on = std::getenv("CAPVOX_FUZZ_TRACE") != nullptr;
  return on;
}

// A broken expectation: print it and abort, which libFuzzer reports as a crash.
[[noreturn]] inline void fail(const char* what, long long a = 0, long long b = 0) {
  std::fprintf(stderr, "fuzz check failed: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

}  // namespace capvox::fuzz
