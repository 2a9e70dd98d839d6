// JPEG images read marker by marker, without decoding: how long the image at the start
// of a buffer is (a clip's or a camera's frame may end in padding or run into the next),
// and the size its frame header gives.
#include "capture/format/jpeg.h"

#include "bigendian.h"
#include "capture/format/cpu.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace capvox::platform::capture {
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

}  // namespace capvox::platform::capture
