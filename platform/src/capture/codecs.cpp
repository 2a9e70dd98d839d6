// Frame encoding for the grabber: "jpeg" (TurboJPEG), "raw " (32-bit A, R, G, B rows),
// "2vuy" (8-bit 4:2:2, U Y0 V Y1) and "yuvs" (Y0 U Y1 V) through libyuv; and the one
// conversion of a device's frame into A, R, G, B where it has to be re-encoded.
//
// A 32-bit GWorld pixel is the bytes A, R, G, B in memory. TurboJPEG calls that
// TJPF_ARGB; libyuv names formats by the little-endian word, so to libyuv it is "BGRA"
// and libyuv's "ARGB" is the bytes B, G, R, A.
#include "capture/internal.h"

#include "bigendian.h"

#include <turbojpeg.h>
#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace capvox::platform::capture {

bool known_compressor(OSType type) {
  return type == FourCC("jpeg") || type == FourCC("raw ") || type == FourCC("2vuy") || type == FourCC("yuvs") ||
         type == FourCC("avc1");
}

// "avc1" frames are made for movies alone; nothing here decodes them.
bool known_decompressor(OSType type) { return type != FourCC("avc1") && known_compressor(type); }

namespace {

tjhandle compressor() {
  static tjhandle h = tjInitCompress();  // lives for the process
  return h;
}
tjhandle decompressor() {
  static tjhandle h = tjInitDecompress();
  return h;
}

}  // namespace

OSErr encode_frame(OSType type, const uint8_t* argb, int width, int height, int rowBytes, int quality,
                   std::vector<uint8_t>& out) {
  if (!argb || width <= 0 || height <= 0) return paramErr;
  if (type == FourCC("raw ")) {
    out.resize(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) std::memcpy(out.data() + size_t(y) * width * 4, argb + size_t(y) * rowBytes, size_t(width) * 4);
    return noErr;
  }
  if (type == FourCC("2vuy") || type == FourCC("yuvs")) {
    auto pack = type == FourCC("2vuy") ? libyuv::ARGBToUYVY : libyuv::ARGBToYUY2;
    int stride = ((width + 1) / 2) * 4;
    out.resize(size_t(stride) * height);
    // Two passes through one row of libyuv "ARGB" (B, G, R, A): no frame-sized scratch.
    thread_local std::vector<uint8_t> row;
    row.resize(size_t(width) * 4);
    for (int y = 0; y < height; ++y) {
      libyuv::BGRAToARGB(argb + size_t(y) * rowBytes, rowBytes, row.data(), width * 4, width, 1);
      pack(row.data(), width * 4, out.data() + size_t(y) * stride, stride, width, 1);
    }
    return noErr;
  }
  if (type == FourCC("jpeg")) {
    tjhandle h = compressor();
    if (!h) return memFullErr;
    unsigned long size = tjBufSize(width, height, TJSAMP_420);
    if (size == static_cast<unsigned long>(-1)) return paramErr;
    out.resize(size);
    unsigned char* buf = out.data();
    if (tjCompress2(h, argb, width, rowBytes, height, TJPF_ARGB, &buf, &size, TJSAMP_420, quality,
                    TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
      return codecErr;
    out.resize(size);
    return noErr;
  }
  return noCodecErr;
}

namespace {

#if defined(__x86_64__)
// The first 0xFF at or after i that is not followed by 0x00 (a stuffed data byte),
// 32 bytes a step, stopping short of the last 33; where none is found that far, the
// place to go on from byte by byte.
__attribute__((target("avx2"))) size_t next_marker_avx2(const uint8_t* d, size_t i, size_t n) {
  const __m256i ff = _mm256_set1_epi8(char(0xFF)), zero = _mm256_setzero_si256();
  for (; i + 33 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 1));
    const uint32_t marks = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, ff))) &
                           ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(next, zero)));
    if (marks) return i + size_t(__builtin_ctz(marks));
  }
  return i;
}
#endif

}  // namespace

size_t jpeg_extent(const uint8_t* d, size_t n) {
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return 0;
  size_t i = 2;
  bool scan = false;
  while (i + 1 < n) {
    if (scan) {
      // Entropy-coded data: FF 00 is a data byte, FF D0..D7 a restart marker.
      if (d[i] != 0xFF) {
        // Most of a frame: skipped by vectors, or at memchr's pace, rather than a byte a step.
#if defined(__x86_64__)
        if (has_avx2()) {
          const size_t at = next_marker_avx2(d, i, n);
          if (at != i) {
            i = at;
            continue;
          }
        }
#endif
        const void* ff = std::memchr(d + i, 0xFF, n - i);
        if (!ff) return 0;
        i = size_t(static_cast<const uint8_t*>(ff) - d);
        continue;
      }
      uint8_t m = d[i + 1];
      if (m == 0x00 || (m >= 0xD0 && m <= 0xD7) || m == 0xFF) {
        i += m == 0xFF ? 1 : 2;
        continue;
      }
      scan = false;
    }
    if (d[i] != 0xFF) return 0;
    uint8_t m = d[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0xD9) return i + 2;
    if (m == 0xD8) return 0;  // the next image began: this one was cut short
    if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      i += 2;
      continue;
    }
    if (i + 3 >= n) return 0;
    size_t len = size_t(d[i + 2]) << 8 | d[i + 3];
    if (len < 2) return 0;
    i += 2 + len;
    if (m == 0xDA) scan = true;
  }
  return 0;
}

bool jpeg_frame_size(const uint8_t* d, size_t n, int* w, int* h) {
  for (size_t i = 2; i + 9 < n;) {
    if (d[i] != 0xFF) return false;
    uint8_t m = d[i + 1];
    if (m == 0xFF) {
      ++i;
      continue;
    }
    size_t len = be::get16(d + i + 2);
    // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      *h = int(be::get16(d + i + 5));
      *w = int(be::get16(d + i + 7));
      return *w > 0 && *h > 0;
    }
    if (len < 2) return false;
    i += 2 + len;
  }
  return false;
}

// Read from the frame header alone: a frame passed on is checked at every frame, and
// a decoder's header read allocates.
bool jpeg_has_size(const uint8_t* data, size_t size, int width, int height) {
  int jw, jh;
  return jpeg_frame_size(data, size, &jw, &jh) && jw == width && jh == height;
}

OSErr frame_to_argb(const RawFrame& f, std::vector<uint8_t>& scratch, const uint8_t** pixels, int* rowBytes) {
  const int w = f.width, h = f.height;
  if (!f.data || w <= 0 || h <= 0) return codecBadDataErr;
  if (f.type == kArgbFrame) {
    if (f.stride < w * 4 || f.size < size_t(f.stride) * (h - 1) + size_t(w) * 4) return codecBadDataErr;
    *pixels = f.data;
    *rowBytes = f.stride;
    return noErr;
  }
  scratch.resize(size_t(w) * h * 4);
  *pixels = scratch.data();
  *rowBytes = w * 4;
  uint8_t* out = scratch.data();
  if (f.type == FourCC("jpeg")) {
    tjhandle t = decompressor();
    int jw, jh, sub, cs;
    if (!t || tjDecompressHeader3(t, f.data, static_cast<unsigned long>(f.size), &jw, &jh, &sub, &cs) != 0 ||
        jw != w || jh != h)
      return codecBadDataErr;
    if (tjDecompress2(t, f.data, static_cast<unsigned long>(f.size), out, w, w * 4, h, TJPF_ARGB,
                      TJFLAG_STOPONWARNING | TJFLAG_FASTDCT) != 0)
      return codecBadDataErr;
    return noErr;
  }
  return convert_frame(f, out, w * 4);
}

namespace {

// 32-bit pixels shrunk by 2 across and 3/2 down (a 1/2 decode of 1280x720 into
// 320x240): each output byte the mean of the 2 x 1.5 pixels it covers, rows 3k, 3k+1
// weighted 2:1 for output row 2k and rows 3k+1, 3k+2 1:2 for row 2k+1. An alpha of
// 255 stays 255.
void shrink_argb_3to2_row(const uint8_t* heavy, const uint8_t* light, uint8_t* out, int from, int w) {
  for (int x = from; x < w; ++x)
    for (int c = 0; c < 4; ++c) {
      const int a = heavy[8 * x + c] + heavy[8 * x + 4 + c], b = light[8 * x + c] + light[8 * x + 4 + c];
      out[4 * x + c] = uint8_t((2 * a + b + 3) / 6);
    }
}

#if defined(__x86_64__)
// Four source pixels as 16-bit values, 2 * heavy + light, each pair's sum twice.
__attribute__((target("avx2"))) inline __m256i shrink_argb_pairs(const uint8_t* h, const uint8_t* l) {
  __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
  __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l)));
  __m256i t = _mm256_add_epi16(_mm256_add_epi16(a, a), b);
  return _mm256_add_epi16(t, _mm256_shuffle_epi32(t, 0x4E));
}

__attribute__((target("avx2"))) int shrink_argb_3to2_row_avx2(const uint8_t* heavy, const uint8_t* light,
                                                              uint8_t* out, int w) {
  const __m256i three = _mm256_set1_epi16(3), sixth = _mm256_set1_epi16(10923);
  const __m256i order = _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7);
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    __m256i lo = _mm256_mulhi_epu16(_mm256_add_epi16(shrink_argb_pairs(heavy + 8 * x, light + 8 * x), three), sixth);
    __m256i hi = _mm256_mulhi_epu16(
        _mm256_add_epi16(shrink_argb_pairs(heavy + 8 * x + 16, light + 8 * x + 16), three), sixth);
    // Bytes o0 o0 o2 o2 | o1 o1 o3 o3 (a pixel each) to o0 o1 o2 o3.
    __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm256_castsi256_si128(packed));
  }
  return x;
}

#endif

void shrink_argb_3to2(const uint8_t* src, int srcRowBytes, uint8_t* dst, int dstRowBytes, int w, int h) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* heavy = src + size_t(heavy_row_3to2(y)) * srcRowBytes;
    const uint8_t* light = src + size_t(light_row_3to2(y)) * srcRowBytes;
    uint8_t* out = dst + size_t(y) * dstRowBytes;
    int done = 0;
#if defined(__x86_64__)
    if (has_avx2()) done = shrink_argb_3to2_row_avx2(heavy, light, out, w);
#endif
    shrink_argb_3to2_row(heavy, light, out, done, w);
  }
}

}  // namespace

bool has_avx2() {
#if defined(__x86_64__)
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return yes;
#else
  return false;
#endif
}

void scale_argb(const uint8_t* src, int srcRowBytes, int sw, int sh, uint8_t* dst, int dstRowBytes, int dw, int dh,
                bool opaque) {
  if (sw == dw && sh == dh) {
    for (int y = 0; y < dh; ++y)
      std::memcpy(dst + size_t(y) * dstRowBytes, src + size_t(y) * srcRowBytes, size_t(dw) * 4);
    return;
  }
  if (sw == 2 * dw && 2 * sh == 3 * dh) {
    shrink_argb_3to2(src, srcRowBytes, dst, dstRowBytes, dw, dh);
    return;
  }
  // The scaler treats the four bytes alike, so their order does not matter. Its
  // filters may turn an alpha of 255 into 253; opaque stays opaque.
  libyuv::ARGBScale(src, srcRowBytes, sw, sh, dst, dstRowBytes, dw, dh, libyuv::kFilterBilinear);
  if (opaque)
    for (int y = 0; y < dh; ++y) {
      uint8_t* p = dst + size_t(y) * dstRowBytes;
      for (int x = 0; x < dw; ++x) p[x * 4] = 0xFF;
    }
}

}  // namespace capvox::platform::capture
