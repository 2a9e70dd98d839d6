/*
 * Turns raw sample bytes into 16-bit samples: to_s16 picks a loop by encoding, the wider integer
 * formats are sign-extended and then rounded by narrow, and floats are scaled and clamped on their
 * own.
 */
#include "capture/devices/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace capvox::platform::capture::pcm {
namespace {

// `v` of 16 + `drop` bits, rounded to 16.
inline int16_t narrow(int64_t v, int drop) {
  // Only the top needs a clamp, since adding half can't push below -32768: with drop 8, 8388480 +
  // 128 shifts to 32768 and becomes 32767. The sum is 64-bit because a near-maximum 32-bit sample
  // would overflow.
  return int16_t(std::min<int64_t>(32767, (v + (int64_t(1) << (drop - 1))) >> drop));
}

inline int32_t le32(const uint8_t* p) {
  uint32_t u;
  // Copied rather than cast, so `p` needs no alignment.
  std::memcpy(&u, p, 4);
  return int32_t(u);  // the machine is little-endian, as the cards are
}

}  // namespace

int bytes_per_sample(Encoding e) {
  switch (e) {
    case Encoding::S16: return 2;
    case Encoding::S24_3: return 3;
    default: return 4;
  }
}

const char* name_of(Encoding e) {
  switch (e) {
    case Encoding::S16: return "S16_LE";
    case Encoding::S32: return "S32_LE";
    case Encoding::S24: return "S24_LE";
    case Encoding::S24_3: return "S24_3LE";
    case Encoding::Float: return "FLOAT_LE";
  }
  return "?";
}

void to_s16(Encoding e, const uint8_t* in, size_t samples, int16_t* out) {
  switch (e) {
    case Encoding::S16:
      std::memcpy(out, in, samples * 2);
      return;
    case Encoding::S32:
      for (size_t i = 0; i < samples; ++i) out[i] = narrow(le32(in + 4 * i), 16);
      return;
    case Encoding::S24:
      // Sign from bit 23: the top byte may hold anything.
      for (size_t i = 0; i < samples; ++i) out[i] = narrow(int32_t(uint32_t(le32(in + 4 * i)) << 8) >> 8, 8);
      return;
    case Encoding::S24_3:
      for (size_t i = 0; i < samples; ++i, in += 3) {
        // The bytes go in the top three so that the shift back down extends the sign: FF FF FF
        // gives -1, which narrow rounds to 0.
        int32_t v = int32_t(uint32_t(in[0]) << 8 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 24) >> 8;
        out[i] = narrow(v, 8);
      }
      return;
    case Encoding::Float:
      for (size_t i = 0; i < samples; ++i) {
        float x;
        std::memcpy(&x, in + 4 * i, 4);
        float y = std::floor(x * 32768.0f + 0.5f);
        // NaN is tested before the cast, since clamp would pass it through and converting it to an
        // integer is undefined. An input of 1.0 gives 32768, clamped to 32767.
        out[i] = x != x ? int16_t(0) : int16_t(std::clamp(y, -32768.0f, 32767.0f));
      }
      return;
  }
}

}  // namespace capvox::platform::capture::pcm
