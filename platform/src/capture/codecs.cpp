// Frame encoding for the grabber: "jpeg" (TurboJPEG), "raw " (32-bit A, R, G, B rows),
// "2vuy" (8-bit 4:2:2, U Y0 V Y1) and "yuvs" (Y0 U Y1 V) through libyuv. A device's
// frame is turned into A, R, G, B for them by the format code (format/convert.h).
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

}  // namespace capvox::platform::capture
