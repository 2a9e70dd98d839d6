// Frame encoding for the grabber: "jpeg" (TurboJPEG), "raw " (32-bit A, R, G, B rows)
// and "2vuy" (8-bit 4:2:2, U Y0 V Y1, through libyuv).
//
// A 32-bit GWorld pixel is the bytes A, R, G, B in memory. TurboJPEG calls that
// TJPF_ARGB; libyuv names formats by the little-endian word, so to libyuv it is "BGRA"
// and libyuv's "ARGB" is the bytes B, G, R, A.
#include "capture/internal.h"

#include <turbojpeg.h>
#include <libyuv.h>

#include <cstring>

namespace capvox::platform::capture {

bool known_compressor(OSType type) {
  return type == FourCC("jpeg") || type == FourCC("raw ") || type == FourCC("2vuy");
}

namespace {

tjhandle compressor() {
  static tjhandle h = tjInitCompress();  // lives for the process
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
  if (type == FourCC("2vuy")) {
    int uyvyStride = ((width + 1) / 2) * 4;
    out.resize(size_t(uyvyStride) * height);
    // Two passes through one row of libyuv "ARGB" (B, G, R, A): no frame-sized scratch.
    thread_local std::vector<uint8_t> row;
    row.resize(size_t(width) * 4);
    for (int y = 0; y < height; ++y) {
      libyuv::BGRAToARGB(argb + size_t(y) * rowBytes, rowBytes, row.data(), width * 4, width, 1);
      libyuv::ARGBToUYVY(row.data(), width * 4, out.data() + size_t(y) * uyvyStride, uyvyStride, width, 1);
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

void scale_argb(const uint8_t* src, int srcRowBytes, int sw, int sh, uint8_t* dst, int dstRowBytes, int dw, int dh,
                bool opaque) {
  if (sw == dw && sh == dh) {
    for (int y = 0; y < dh; ++y)
      std::memcpy(dst + size_t(y) * dstRowBytes, src + size_t(y) * srcRowBytes, size_t(dw) * 4);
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
