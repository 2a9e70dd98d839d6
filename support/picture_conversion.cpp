// Frame buffer to host picture: one pass over the source rows, each pixel rearranged
// straight into the picture's own memory.
#include "support/picture_conversion.h"

#include "support/picture_editor.h"
#include "support/quickdraw.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Four bytes in address order, as one native 32-bit store.
inline uint32_t Bytes(uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3) {
  if constexpr (std::endian::native == std::endian::little)
    return b0 | b1 << 8 | b2 << 16 | b3 << 24;
  else
    return b0 << 24 | b1 << 16 | b2 << 8 | b3;
}

inline uint32_t Load(const uint8_t* s) {
  uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}

// gd keeps 7 bits of alpha with 0 opaque and 127 transparent: 127 - (a >> 1), which
// for an 8-bit a is its complement's top seven bits.
inline uint32_t ConsolePixel(uint32_t argbHigh) {
  return ((~argbHigh >> 1) & 0x7F000000u) | (argbHigh & 0x00FFFFFFu);
}

// Source: alpha (or nothing), red, green, blue, each pixel taken as one native word.
void Row32Scalar(const uint8_t* s, uint32_t* d, int32_t from, int32_t width, int32_t pixelType) {
  constexpr bool little = std::endian::native == std::endian::little;
  if (pixelType == kPixelConsoleImage) {
    for (int32_t x = from; x < width; ++x)
      d[x] = ConsolePixel(little ? __builtin_bswap32(Load(s + 4 * x)) : Load(s + 4 * x));  // A R G B, A high
  } else if (pixelType & 1) {
    // Alpha moves from the first byte to the last.
    for (int32_t x = from; x < width; ++x)
      d[x] = little ? std::rotr(Load(s + 4 * x), 8) : std::rotl(Load(s + 4 * x), 8);
  } else {
    std::memcpy(d + from, s + 4 * from, size_t(width - from) * 4);
  }
}

#if defined(__x86_64__)
// Eight pixels a step with one byte shuffle; the frame buffer is read once and the
// picture written once, so this runs at the speed of a copy.
__attribute__((target("avx2"))) int32_t Row32Avx2(const uint8_t* s, uint32_t* d, int32_t width, int32_t pixelType) {
  int32_t x = 0;
  if (pixelType == kPixelConsoleImage) {
    // Bytes A R G B to B G R A (the native integer A R G B), then the alpha to gd's scale.
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                                           5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i alpha = _mm256_set1_epi32(int32_t(0xFE000000u)), colour = _mm256_set1_epi32(0x00FFFFFF);
    for (; x + 8 <= width; x += 8) {
      __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * x)), order);
      __m256i a = _mm256_srli_epi32(_mm256_andnot_si256(v, alpha), 1);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_or_si256(_mm256_and_si256(v, colour), a));
    }
  } else if (pixelType & 1) {
    const __m256i order = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6,
                                           7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
    for (; x + 8 <= width; x += 8)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x),
                          _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * x)), order));
  }
  return x;
}

bool HasAvx2() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return yes;
}
#endif

void Row32(const uint8_t* s, uint32_t* d, int32_t width, int32_t pixelType) {
  int32_t done = 0;
#if defined(__x86_64__)
  if ((pixelType & 1 || pixelType == kPixelConsoleImage) && HasAvx2()) done = Row32Avx2(s, d, width, pixelType);
#endif
  Row32Scalar(s, d, done, width, pixelType);
}

// Source: red, green, blue; comes out opaque.
void Row24(const uint8_t* s, uint32_t* d, int32_t width, int32_t pixelType) {
  if (pixelType == kPixelConsoleImage) {
    for (int32_t x = 0; x < width; ++x, s += 3) d[x] = (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8) | s[2];
  } else if (pixelType & 1) {
    for (int32_t x = 0; x < width; ++x, s += 3) d[x] = Bytes(s[0], s[1], s[2], 0xFF);
  } else {
    for (int32_t x = 0; x < width; ++x, s += 3) d[x] = Bytes(0xFF, s[0], s[1], s[2]);
  }
}

// Source: one grey byte; the colour table is not consulted.
void Row8(const uint8_t* s, uint32_t* d, int32_t width, int32_t pixelType) {
  if (pixelType == kPixelConsoleImage) {
    for (int32_t x = 0; x < width; ++x) d[x] = uint32_t(s[x]) * 0x010101u;
  } else if (pixelType & 1) {
    for (int32_t x = 0; x < width; ++x) d[x] = Bytes(s[x], s[x], s[x], 0xFF);
  } else {
    for (int32_t x = 0; x < width; ++x) d[x] = Bytes(0xFF, s[x], s[x], s[x]);
  }
}

}  // namespace

REALpicture REALBuildPictureFromGWorld(GWorldPtr gworld, bool dispose) {
  return REALBuildPictureFromGWorldKTZ(gworld, dispose);
}

REALpicture REALBuildPictureFromGWorldKTZ(GWorldPtr gworld, bool dispose) {
  if (!gworld) return nullptr;
  REALpicture result = nullptr;

  Rect bounds = {0, 0, 0, 0};
  GetPortBounds(gworld, &bounds);
  const int32_t width = int32_t(bounds.right) - int32_t(bounds.left);
  const int32_t height = int32_t(bounds.bottom) - int32_t(bounds.top);
  PixMapHandle pixmap = nullptr;
  void (*convert)(const uint8_t*, uint32_t*, int32_t, int32_t) = nullptr;
  if (width > 0 && height > 0) pixmap = GetGWorldPixMap(gworld);
  if (pixmap) {
    switch (GetPixDepth(pixmap)) {
      case 32: convert = Row32; break;
      case 24: convert = Row24; break;
      case 8: convert = Row8; break;
      default: break;
    }
  }
  if (convert && LockPixels(pixmap)) {
    const auto* base = reinterpret_cast<const uint8_t*>(GetPixBaseAddr(pixmap));
    const int32_t stride = GetPixRowBytes(pixmap);
    PictureEditor editor;
    if (base && NewPictureWriter(&editor, width, height)) {
      // A picture of another size than asked for is filled where both overlap.
      const int32_t w = editor.width < width ? editor.width : width;
      const int32_t h = editor.height < height ? editor.height : height;
      for (int32_t r = 0; r < h; ++r) {
        convert(base + ptrdiff_t(r) * stride, editor.currentRow, w, editor.pixelType);
        AdvanceRow(&editor);
      }
      result = RenderPictureWriter(&editor);
    }
    UnlockPixels(pixmap);
  }

  if (dispose) DisposeGWorld(gworld);
  return result;
}
