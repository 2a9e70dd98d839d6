// JPEG frames decoded band by band into planes at the destination's size (see
// jpeg_strips.h): the scale chosen for the frames, libjpeg's raw-data interface read a
// band at a time, and each plane's output rows made as soon as their rows have come.
// The decompressor is jpeg_decoder.h's, the row kernels jpeg_scale_rows.h's.
#include "capture/format/jpeg_strips.h"

#include "capture/format/jpeg_decoder.h"
#include "capture/format/jpeg_scale_rows.h"
#include "capture/format/scale.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace capvox::platform::capture::jpeg {
namespace {

// The scaled decodes tried, smallest first. 3/8 and 5/8 are left out: 3/8 of 1280x720
// into 320x240 measured 8 dB under the 1/2 decode (its transform is coarser and the
// ratio left is not a whole one); 3/8 of 1920x1080 covers neither 1280x720 nor
// 640x480, and 5/8 only the 640x480 luma, its 4:2:2 chroma 600 across.
constexpr int kScales[] = {1, 2, 4};

// Rows of every plane, a band at a time: a ring of rows per plane, long enough for a
// band and the rows before it that outputs still need.
struct Scratch {
  Decoder decoder;
  std::vector<uint8_t> ring[3];
  int stride[3] = {}, capacity[3] = {};
  std::vector<uint8_t> out[3];  // the planes at the destination's size
  std::vector<uint8_t> row;     // a row scaled down, not yet across
  std::vector<const uint8_t*> rows;  // the rows weighed into it
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

int vertical_span(const PlaneWay& p, int outH) {
  switch (p.vertical) {
    case kRows: return 1;
    case kRows3to2:
    case kRowsUp: return 2;
    default: return span_of(p.h, outH);
  }
}

// The last row of the plane output row y reads.
int last_row(const PlaneWay& p, int y, int outH) {
  switch (p.vertical) {
    case kRows: return p.top + y;
    case kRows3to2: return p.top + y / 2 * 3 + 1 + (y & 1);
    case kRowsArea: return p.top + p.rowFirst[size_t(y)] + p.rowCount[size_t(y)] - 1;
    default: {
      int first;
      uint16_t w[2];
      weights_of(y, p.h, outH, 2, &first, w);
      return p.top + first + (w[1] ? 1 : 0);
    }
  }
}

PlaneWay make_way(int width, int height, const Plan& plan) {
  PlaneWay p;
  p.width = width, p.height = height;
  // The part drawn in this plane's samples. The luma plane of subsampled frames is
  // padded to whole chroma samples; the padding is no part of the picture.
  p.left = plan.srcL * width / plan.imageW, p.top = plan.srcT * height / plan.imageH;
  p.w = std::max(1, plan.srcW * width / plan.imageW), p.h = std::max(1, plan.srcH * height / plan.imageH);
  p.w = std::min(p.w, width - p.left), p.h = std::min(p.h, height - p.top);
  const int ow = plan.outW, oh = plan.outH;
  p.vertical = p.h == oh ? kRows : 2 * p.h == 3 * oh ? kRows3to2 : p.h > oh ? kRowsArea : kRowsUp;
  p.horizontal = p.w == ow           ? kCopy
                 : p.w == 2 * ow     ? kHalf
                 : p.w == 3 * ow     ? kThird
                 : 2 * p.w == 3 * ow ? kTwoThirds
                                     : kTable;
  if (p.horizontal == kTable && 4 * p.w == 3 * ow && ow % 4 == 0) p.horizontal = kGrow3to4;
  if (p.horizontal == kTable || p.horizontal == kGrow3to4) {
    p.span = span_of(p.w, ow);
    p.first.resize(size_t(ow));
    p.weights.resize(size_t(ow) * p.span);
    for (int x = 0; x < ow; ++x) weights_of(x, p.w, ow, p.span, &p.first[x], &p.weights[size_t(x) * p.span]);
  }
  if (p.vertical == kRowsArea) {
    p.rowSpan = span_of(p.h, oh);
    p.rowFirst.resize(size_t(oh));
    p.rowCount.resize(size_t(oh));
    p.rowWeights.resize(size_t(oh) * p.rowSpan);
    for (int y = 0; y < oh; ++y) {
      // The rows that give it a part, no zero weight at either end.
      uint16_t* w = &p.rowWeights[size_t(y) * p.rowSpan];
      int first;
      weights_of(y, p.h, oh, p.rowSpan, &first, w, kRowWhole);
      int skip = 0, n = p.rowSpan;
      while (n > 1 && w[n - 1] == 0) --n;
      while (skip < n - 1 && w[skip] == 0) ++skip;
      std::copy(w + skip, w + n, w);
      p.rowFirst[size_t(y)] = first + skip;
      p.rowCount[size_t(y)] = n - skip;
    }
  }
  return p;
}

// Output row y of plane i, from the rows in its ring.
void make_row(const Plan& plan, Scratch& s, int i, int y) {
  const PlaneWay& p = plan.planes[i];
  const int ow = plan.outW;
  const uint8_t* ring = s.ring[i].data();
  const int stride = s.stride[i], cap = s.capacity[i];
  auto row = [&](int r) { return ring + size_t(r % cap) * stride + p.left; };
  uint8_t* out = s.out[i].data() + size_t(y) * ow;
  // Scaled down, not yet across: straight into the output when nothing is left to do.
  uint8_t* tall = p.horizontal == kCopy ? out : s.row.data();
  switch (p.vertical) {
    case kRows:
      across(p, row(p.top + y), out, ow);
      return;
    case kRows3to2: {
      const uint8_t* heavy = row(p.top + heavy_row_3to2(y));
      const uint8_t* light = row(p.top + light_row_3to2(y));
      if (p.horizontal == kHalf) return shrink_3to2<2>(heavy, light, out, ow);
      shrink_3to2<1>(heavy, light, tall, p.w);
      break;
    }
    case kRowsUp: {
      int first;
      uint16_t w[2] = {256, 0};
      weights_of(y, p.h, plan.outH, std::min(p.h, 2), &first, w);
      if (p.h == 1) w[1] = 0;
      blend_rows(row(p.top + first), row(p.top + std::min(first + 1, p.h - 1)), w[0], w[1], tall, p.w);
      break;
    }
    default: {
      const int first = p.top + p.rowFirst[size_t(y)], n = p.rowCount[size_t(y)];
      const uint8_t** rows = s.rows.data();
      for (int j = 0; j < n; ++j) rows[j] = row(first + j);
      weigh_rows(rows, &p.rowWeights[size_t(y) * p.rowSpan], n, tall, p.w);
      break;
    }
  }
  if (tall != out) across(p, tall, out, ow);
}

// The components' sampling factors, as one word.
uint32_t sampling_of(const jpeg_decompress_struct& c) {
  uint32_t s = uint32_t(c.num_components);
  for (int i = 0; i < std::min(c.num_components, 3); ++i)
    s = s << 8 | uint32_t(c.comp_info[i].h_samp_factor) << 4 | uint32_t(c.comp_info[i].v_samp_factor);
  return s;
}

// The decode's scale for frames of this sampling: from the image's own pick up, the
// first at which every plane of the part drawn keeps as many samples, across and down,
// as the destination has, or all it has at full size. A 1/2 decode of 4:2:2 1920x1080
// into 640x480 would leave its chroma 480 across, grown back to 640: 10 dB of colour
// detail lost. (libjpeg decodes a 4:2:0 frame's chroma at twice the luma's scale, so
// there the 1/2 decode keeps it.)
int scale_for(jpeg_decompress_struct& c, const Plan& plan) {
  auto part = [](int drawn, int plane, int image) { return std::max(1, drawn * plane / image); };
  for (int eighths : kScales) {
    if (eighths < plan.scale) continue;
    c.scale_num = unsigned(eighths);
    c.scale_denom = 8;
    jpeg_calc_output_dimensions(&c);
    bool keeps = true;
    for (int i = 0; i < c.num_components; ++i) {
      const jpeg_component_info& k = c.comp_info[i];
      const int fullW = int((c.image_width * unsigned(k.h_samp_factor) + unsigned(c.max_h_samp_factor) - 1) /
                            unsigned(c.max_h_samp_factor));
      const int fullH = int((c.image_height * unsigned(k.v_samp_factor) + unsigned(c.max_v_samp_factor) - 1) /
                            unsigned(c.max_v_samp_factor));
      keeps = keeps &&
              part(plan.srcW, int(k.downsampled_width), plan.imageW) >=
                  std::min(plan.outW, part(plan.srcW, fullW, plan.imageW)) &&
              part(plan.srcH, int(k.downsampled_height), plan.imageH) >=
                  std::min(plan.outH, part(plan.srcH, fullH, plan.imageH));
    }
    if (keeps) return eighths;
  }
  return 8;
}

// Reads the header and sets the decompression up. Nothing here may own memory: an
// error jumps back past this frame.
bool begin(Decoder& d, Plan& plan, const uint8_t* data, size_t size, bool* planar) {
  if (setjmp(d.jump)) return false;
  jpeg_decompress_struct& c = d.cinfo;
  jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) return false;
  if (int(c.image_width) != plan.imageW || int(c.image_height) != plan.imageH) return false;
  *planar = (c.jpeg_color_space == JCS_YCbCr && c.num_components == 3) ||
            (c.jpeg_color_space == JCS_GRAYSCALE && c.num_components == 1);
  if (!*planar) return true;
  c.raw_data_out = TRUE;
  c.dct_method = JDCT_IFAST;
  if (const uint32_t sampling = sampling_of(c); sampling != plan.sampling) {
    plan.sampling = sampling;
    plan.decodeScale = scale_for(c, plan);
  }
  c.scale_num = unsigned(plan.decodeScale);
  c.scale_denom = 8;
  jpeg_calc_output_dimensions(&c);  // the planes' sizes, before anything is set up
  return true;
}

// Every band, each plane's output rows made as soon as their rows have come.
bool bands(Decoder& d, const Plan& plan, Scratch& s) {
  if (setjmp(d.jump)) return false;
  jpeg_decompress_struct& c = d.cinfo;
  jpeg_start_decompress(&c);
  look_for_flat_blocks(d, plan);
  const int n = plan.components, oh = plan.outH;
  JSAMPROW rows[3][64];
  JSAMPARRAY image[3] = {rows[0], rows[1], rows[2]};
  int done[3] = {}, next[3] = {};
  const int lines = c.max_v_samp_factor * c.min_DCT_scaled_size;
  while (c.output_scanline < c.output_height) {
    for (int i = 0; i < n; ++i) {
      const int band = plan.layout[i][2];
      for (int r = 0; r < band; ++r)
        rows[i][r] = s.ring[i].data() + size_t((done[i] + r) % s.capacity[i]) * s.stride[i];
    }
    if (jpeg_read_raw_data(&c, image, JDIMENSION(lines)) == 0) return false;
    for (int i = 0; i < n; ++i) {
      done[i] += plan.layout[i][2];
      const bool last = c.output_scanline >= c.output_height;
      while (next[i] < oh && (last || last_row(plan.planes[i], next[i], oh) < done[i])) make_row(plan, s, i, next[i]++);
    }
  }
  jpeg_finish_decompress(&c);
  return true;
}

// The plane ways for the frames' layout, and the scratch sized to them.
void prepare(Plan& plan, Scratch& s) {
  jpeg_decompress_struct& c = s.decoder.cinfo;
  int layout[3][4] = {};
  for (int i = 0; i < c.num_components; ++i) {
    const jpeg_component_info& k = c.comp_info[i];
    layout[i][0] = int(k.downsampled_width), layout[i][1] = int(k.downsampled_height);
    layout[i][2] = k.v_samp_factor * k.DCT_scaled_size, layout[i][3] = k.DCT_scaled_size;
  }
  if (plan.components != c.num_components || std::memcmp(layout, plan.layout, sizeof layout) != 0) {
    plan.components = c.num_components;
    std::memcpy(plan.layout, layout, sizeof layout);
    for (int i = 0; i < 3; ++i)
      plan.planes[i] = i < plan.components ? make_way(layout[i][0], layout[i][1], plan) : PlaneWay{};
  }
  size_t widest = 0;
  for (int i = 0; i < plan.components; ++i) {
    const jpeg_component_info& k = c.comp_info[i];
    // Whole blocks of whole MCUs, and a vector's reach beyond them.
    const int samples = int(k.width_in_blocks + JDIMENSION(c.max_h_samp_factor)) * k.DCT_scaled_size;
    s.stride[i] = (samples + 64 + 63) & ~63;
    s.capacity[i] = layout[i][2] + vertical_span(plan.planes[i], plan.outH) + 2;
    if (s.ring[i].size() < size_t(s.stride[i]) * s.capacity[i]) s.ring[i].resize(size_t(s.stride[i]) * s.capacity[i]);
    if (s.out[i].size() < size_t(plan.outW) * plan.outH) s.out[i].resize(size_t(plan.outW) * plan.outH);
    widest = std::max(widest, size_t(s.stride[i]));
    if (s.rows.size() < size_t(plan.planes[i].rowSpan)) s.rows.resize(size_t(plan.planes[i].rowSpan));
  }
  if (s.row.size() < widest) s.row.resize(widest);
}

}  // namespace

int choose_scale(int srcW, int srcH, int outW, int outH) {
  for (int eighths : kScales) {
    const int sw = (srcW * eighths + 7) / 8, sh = (srcH * eighths + 7) / 8;
    if (sw >= outW && sh >= outH) return eighths;
  }
  return 8;
}

Result decode(Plan& plan, const uint8_t* data, size_t size, uint8_t* dst, int rowBytes, int x0, int y0, int x1,
              int y1) {
  Scratch& s = scratch();
  Decoder& d = s.decoder;
  if (!d.ready) return Result::BadData;
  bool planar = false;
  if (!begin(d, plan, data, size, &planar)) {
    jpeg_abort_decompress(&d.cinfo);
    return Result::BadData;
  }
  if (!planar) {
    jpeg_abort_decompress(&d.cinfo);
    return Result::NotPlanar;
  }
  prepare(plan, s);
  if (!bands(d, plan, s)) {
    jpeg_abort_decompress(&d.cinfo);
    return Result::BadData;
  }
  count_flat_blocks(d, plan);
  const size_t at = size_t(y0) * plan.outW + x0;
  const bool grey = plan.components == 1;
  to_argb(s.out[0].data() + at, grey ? nullptr : s.out[1].data() + at, grey ? nullptr : s.out[2].data() + at,
          plan.outW, dst, rowBytes, x1 - x0, y1 - y0);
  return Result::Done;
}

}  // namespace capvox::platform::capture::jpeg
