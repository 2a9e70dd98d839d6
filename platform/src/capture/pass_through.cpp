// Frames a device already gives in the channel's compressor ("jpeg", "yuvs", "2vuy")
// go on as they came, without being decoded and encoded again.
#include "capture/pipeline.h"

namespace capvox::platform::capture {

// Only when nothing is cut from them and they have the channel's size, or any size
// where only a data procedure sees them: it scales them once into its own buffer,
// width and height apart, rather than the grabber scaling and encoding them first.
// Into bounds that were set, that holds only for frames that fill them whole under the
// channel's fit; a picture of another aspect is fitted here, with bars or cut.
// Packed 4:2:2 goes on only in BT.601 at limited range, which is what readers of "yuvs"
// and "2vuy" (this platform's decompressor among them) take it as: a frame of another
// matrix or range is converted and encoded again, or its colours would be wrong.
bool passes_through(const Channel& c, const RawFrame& f, bool anySize) {
  if (f.type == kArgbFrame || f.type != frame_codec(c)) return false;
  if (f.type != FourCC("jpeg") && !(f.colour == YcbcrColour{})) return false;
  if (f.width != width_of(c.bounds) || f.height != height_of(c.bounds))
    if (!anySize || (c.bounds_asked && !fills_bounds(c, f.width, f.height))) return false;
  const Rect& r = c.video_rect;
  return r.left == 0 && r.top == 0 && r.right == f.width && r.bottom == f.height;
}

// The frame's bytes unchanged: a JPEG without what a driver padded after its end (and
// with the standard Huffman tables written in where a webcam left them out), packed
// 4:2:2 rows. A frame cut short is codecBadDataErr.
OSErr pass_through(Channel& c, const RawFrame& f, const uint8_t** data, size_t* size) {
  if (f.type == FourCC("jpeg")) {
    size_t n = jpeg_extent(f.data, f.size);
    if (!n || !jpeg_has_size(f.data, n, f.width, f.height)) return codecBadDataErr;
    *data = f.data;
    *size = n;
    complete_huffman_tables(data, size, c.encoded);
    return noErr;
  }
  size_t packed = size_t((f.width + 1) / 2) * 4;
  size_t stride = f.stride > 0 ? size_t(f.stride) : packed;
  if (stride < packed || f.size < stride * (f.height - 1) + packed) return codecBadDataErr;
  if (stride == packed) {
    *data = f.data;
    *size = packed * f.height;
    return noErr;
  }
  c.encoded.resize(packed * f.height);
  for (int y = 0; y < f.height; ++y) std::copy_n(f.data + stride * y, packed, c.encoded.data() + packed * y);
  *data = c.encoded.data();
  *size = c.encoded.size();
  return noErr;
}

}  // namespace capvox::platform::capture
