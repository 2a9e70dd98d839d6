// Samples of the formats sound cards hand out, narrowed to 16 bits: rounded to the
// nearest with halves up, saturated at the top, nothing dithered.
#include <gtest/gtest.h>

#include "platform/src/capture/devices/pcm.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

namespace pcm = capvox::platform::capture::pcm;
using pcm::Encoding;

std::vector<uint8_t> Bytes(Encoding e, const std::vector<int64_t>& words) {
  const int n = pcm::bytes_per_sample(e);
  std::vector<uint8_t> out;
  for (int64_t w : words)
    for (int b = 0; b < n; ++b) out.push_back(uint8_t(uint64_t(w) >> (8 * b)));
  return out;
}
std::vector<uint8_t> Floats(const std::vector<float>& xs) {
  std::vector<uint8_t> out(xs.size() * 4);
  std::memcpy(out.data(), xs.data(), out.size());
  return out;
}

TEST(PcmConvert, EachFormatNarrowsToSixteenBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    Encoding e;
    std::vector<uint8_t> in;
    std::vector<int16_t> out;
  } cases[] = {
      {Encoding::S16, Bytes(Encoding::S16, {0, 1, 0x7FFF, 0x8000, 0xFFFF}), {0, 1, 32767, -32768, -1}},
      // 32 bits: the low half rounds, halves up (-0.5 to 0); the top half step saturates.
      {Encoding::S32,
       Bytes(Encoding::S32, {0, 0x7FFF, 0x8000, 0x18000, 0xFFFF8000, 0xFFFF7FFF, 0x7FFFFFFF, 0x7FFF7FFF, 0x80000000,
                             0x12345678, 0x1234C000}),
       {0, 0, 1, 2, 0, -1, 32767, 32767, -32768, 0x1234, 0x1235}},
      // 24 bits in four bytes: the top byte is padding, whatever it holds.
      {Encoding::S24, Bytes(Encoding::S24, {0x7FFFFF, 0xAB800000, 0x000080, 0xFF00007F, 0x12FFFF80, 0x123456, 0x1234C0}),
       {32767, -32768, 1, 0, 0, 0x1234, 0x1235}},
      {Encoding::S24_3, Bytes(Encoding::S24_3, {0x7FFFFF, 0x800000, 0x000080, 0xFFFF7F, 0x123456, 0x1234C0, 0x000000}),
       {32767, -32768, 1, -1, 0x1234, 0x1235, 0}},
      // Float: full scale at +-1.0; past it and infinities saturate, NaN is silence.
      {Encoding::Float, Floats({0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 1.0f / 65536, 2.0f, -inf, inf, nan, 1e-30f}),
       {0, 32767, -32768, 16384, -16384, 1, 32767, -32768, 32767, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pcm::name_of(c.e));
    ASSERT_EQ(c.in.size(), c.out.size() * size_t(pcm::bytes_per_sample(c.e)));
    std::vector<int16_t> got(c.out.size(), 12345);
    pcm::to_s16(c.e, c.in.data(), got.size(), got.data());
    EXPECT_EQ(got, c.out);
  }
}

// A tone through each format comes out within half a step of the 16-bit tone, with no
// offset: rounding, not truncation, which would pull every sample down by half a step.
TEST(PcmConvert, AToneKeepsItsShapeAndHasNoOffset) {
  constexpr int kN = 4800;
  for (Encoding e : {Encoding::S32, Encoding::S24, Encoding::S24_3, Encoding::Float}) {
    SCOPED_TRACE(pcm::name_of(e));
    std::vector<int64_t> words;
    std::vector<float> xs;
    std::vector<double> exact;
    const int bits = e == Encoding::S32 ? 32 : 24;
    for (int i = 0; i < kN; ++i) {
      double x = 0.7 * std::sin(2 * M_PI * 440 * i / 48000.0) + 0.01;
      xs.push_back(float(x));
      words.push_back(std::llround(x * std::ldexp(1.0, bits - 1)));
      exact.push_back(x * 32768);
    }
    auto in = e == Encoding::Float ? Floats(xs) : Bytes(e, words);
    std::vector<int16_t> got(kN);
    pcm::to_s16(e, in.data(), kN, got.data());
    double sum = 0, worst = 0;
    for (int i = 0; i < kN; ++i) {
      sum += got[i] - exact[i];
      worst = std::max(worst, std::abs(got[i] - exact[i]));
    }
    EXPECT_LE(worst, 0.5 + 1e-3);
    EXPECT_LT(std::abs(sum / kN), 0.05);
  }
}

}  // namespace
