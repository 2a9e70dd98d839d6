// Layout of a decompression input, shared by the fuzzer and the seed writer.
//
//   u8 codec            0 "raw ", 1 "jpeg", 2 "2vuy", else u32 type follows
//   u8 flags, u8 flags2 (below)
//   range width [-2,320], range height [-2,240]
//   u8 depth            0..4 pick 32, 24, 16, 8, 0; else u16 depth follows
//   u8 idSize           high bit clear: the record's size; else 40 + low bits
//   u8 format           32-bit destination unless 253 (24), 254 (16), 255 (8)
//   range gw width [1,320], gw height [1,240], gw top [-64,64], gw left [-64,64]
//   kSrcRect:    4 x range [-4,324]: top, left, bottom, right
//   kRectMatrix: range top, left [-300,300]; range height, width [-2,1024]
//   kRawMatrix:  u32 scale x, scale y, tx, ty (see scale_of and trans_of)
//   kSkew:       u8 which (bit 0: m02 for m01, bit 1: m12 for m10), u32 m01, m10
//   kAnyW:       u32 m22
//   kCodecRaw:   u32 codec component
//   u8 frames (mod 4); each: u8 kind (0 data, 1 null pointer, 2 negative size, 3 zero size,
//   else data), u16 length (the last frame takes the rest)
#pragma once

#include "input.h"

#include <platform/capture.h>

namespace capvox::fuzz {

enum : uint8_t {
  kDimsFromJpeg = 1,    // width and height from the first frame's JPEG header
  kSrcRect = 2,
  kRectMatrix = 4,      // RectMatrix(source, dst) as the matrix
  kRawMatrix = 8,       // a scale-and-translate matrix from the input (wins over kRectMatrix)
  kCurrentPort = 16,    // null port: the current one
  kDisposeEarly = 32,   // the GWorld goes before the frames
  kMask = 64,
  kShortHandle = 128,   // handle smaller than the record
};
enum : uint8_t {
  kSkew = 1,
  kModeShift = 1,       // 2 bits: srcCopy, ditherCopy, 1, 99
  kCodecShift = 3,      // 2 bits: anyCodec, bestSpeedCodec, 0xFFFFFFFE, u32 from the input
  kFixedW = 32,         // m[2][2] = 1.0 in 16.16 rather than 2.30
  kCurrentIsWorld = 64, // with kCurrentPort: the GWorld is current
  kAnyW = 128,          // m[2][2] from the input
};
constexpr uint8_t kCodecRaw = 3;

struct Frame {
  uint8_t kind = 0;
  std::vector<uint8_t> data;
};

struct DecompressCase {
  uint8_t codec = 0;
  uint32_t type = 0;
  uint8_t flags = 0, flags2 = 0;
  int width = 0, height = 0;
  uint8_t depthSel = 0;
  int16_t depth = 32;
  uint8_t idSize = 0;
  uint8_t format = 0;
  int gwW = 1, gwH = 1, gwTop = 0, gwLeft = 0;
  int src[4] = {};
  int dst[4] = {};  // top, left, height, width
  uint32_t scale[2] = {}, trans[2] = {}, skew[2] = {}, w = 0;
  uint8_t skewAt = 0;
  uint32_t component = 0;
  std::vector<Frame> frames;

  void read(Input& in) {
    codec = in.u8();
    if (codec > 2) type = in.u32();
    flags = in.u8(), flags2 = in.u8();
    width = in.range(-2, 320), height = in.range(-2, 240);
    depthSel = in.u8();
    if (depthSel > 4) depth = int16_t(in.u16());
    idSize = in.u8(), format = in.u8();
    gwW = in.range(1, 320), gwH = in.range(1, 240), gwTop = in.range(-64, 64), gwLeft = in.range(-64, 64);
    if (flags & kSrcRect)
      for (int& v : src) v = in.range(-4, 324);
    if (flags & kRectMatrix) {
      dst[0] = in.range(-300, 300), dst[1] = in.range(-300, 300);
      dst[2] = in.range(-2, 1024), dst[3] = in.range(-2, 1024);
    }
    if (flags & kRawMatrix) scale[0] = in.u32(), scale[1] = in.u32(), trans[0] = in.u32(), trans[1] = in.u32();
    if (flags2 & kSkew) skewAt = in.u8(), skew[0] = in.u32(), skew[1] = in.u32();
    if (flags2 & kAnyW) w = in.u32();
    if (((flags2 >> kCodecShift) & 3) == kCodecRaw) component = in.u32();
    int n = in.u8() % 4;
    for (int i = 0; i < n; ++i) {
      Frame f;
      f.kind = in.u8();
      f.data = i == n - 1 ? in.rest() : in.bytes(in.u16());
      frames.push_back(std::move(f));
    }
  }

  void write(Seed& s) const {
    s.u8(codec);
    if (codec > 2) s.u32(type);
    s.u8(flags).u8(flags2);
    s.range(-2, width).range(-2, height);
    s.u8(depthSel);
    if (depthSel > 4) s.u16(uint16_t(depth));
    s.u8(idSize).u8(format);
    s.range(1, gwW).range(1, gwH).range(-64, gwTop).range(-64, gwLeft);
    if (flags & kSrcRect)
      for (int v : src) s.range(-4, v);
    if (flags & kRectMatrix) s.range(-300, dst[0]).range(-300, dst[1]).range(-2, dst[2]).range(-2, dst[3]);
    if (flags & kRawMatrix) s.u32(scale[0]).u32(scale[1]).u32(trans[0]).u32(trans[1]);
    if (flags2 & kSkew) s.u8(skewAt).u32(skew[0]).u32(skew[1]);
    if (flags2 & kAnyW) s.u32(w);
    if (((flags2 >> kCodecShift) & 3) == kCodecRaw) s.u32(component);
    s.u8(uint8_t(frames.size()));
    for (size_t i = 0; i < frames.size(); ++i) {
      s.u8(frames[i].kind);
      if (i + 1 < frames.size()) s.u16(uint16_t(frames[i].data.size()));
      s.bytes(frames[i].data);
    }
  }

  // Matrix words from the input. A scale is 0 or negative (top bit set) or in (0, limit].
  // The fuzzer keeps the vertical limit at 1.0 when the horizontal scale is above 8.0,
  // and at 8.0 unless the horizontal one is at most 1.0, so that a destination holds at
  // most about 5 million pixels. A translation lies in [-4096.0, 4096.0], or with the
  // top bit set anywhere an even number of 16.16 units can reach.
  static Fixed scale_of(uint32_t v, Fixed limit = 128 << 16) {
    if (v >> 31) return -Fixed(v & 0xFFFF);
    return Fixed(v % uint32_t(limit)) + 1;
  }
  static Fixed vertical_limit(Fixed sx) { return sx > (8 << 16) ? 1 << 16 : sx <= (1 << 16) ? 128 << 16 : 8 << 16; }
  static Fixed trans_of(uint32_t v) {
    if (v >> 31) return Fixed(v << 1);
    return Fixed(int64_t(v % (2u * 4096u * 65536u + 1u)) - 4096 * 65536);
  }
  static uint32_t scale_word(Fixed f) { return uint32_t(f - 1); }
  static uint32_t trans_word(Fixed f) { return uint32_t(int64_t(f) + 4096 * 65536); }
};

}  // namespace capvox::fuzz
