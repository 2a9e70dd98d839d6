// Salvage of samples from the media themselves. A frame counts only when libjpeg
// decodes all of it without a warning, at an eighth of its size (every coefficient is
// still read, so damaged data is found, but little is computed), and only where the
// samples before it end: a JPEG inside another frame, or bytes of sound that begin
// like one, are never taken for a frame.
#include "movie/salvage.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

namespace capvox::platform::movie::salvage {
namespace {

struct Failure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  bool cut = false;
};

void fail(j_common_ptr c) {
  longjmp(reinterpret_cast<Failure*>(c->err)->jump, 1);
}

// A warning is damage too: libjpeg would go on with made-up data.
void warn(j_common_ptr c, int level) {
  if (level >= 0) return;
  auto* f = reinterpret_cast<Failure*>(c->err);
  f->cut = f->mgr.msg_code == JWRN_JPEG_EOF;
  longjmp(f->jump, 1);
}

// SOI, then the marker of a table, a frame header or an application segment.
bool looks_like_jpeg(const uint8_t* p, size_t n) {
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[2] != 0xFF) return false;
  const uint8_t m = p[3];
  return (m >= 0xC0 && m <= 0xCF) || m == 0xDB || m == 0xDD || (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
}

// A movie resource ("moov") where the media end: a finished segment's own, the
// recorder's as it finished, or an earlier repair's.
bool is_resource(const uint8_t* p, size_t n) {
  return n >= 8 && p[4] == 'm' && p[5] == 'o' && p[6] == 'o' && p[7] == 'v' &&
         (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]) >= 8;
}

// Frames larger than the recorder takes are no frames of it.
constexpr int kMaxSide = 16384;
// Sound of unknown block size is taken a frame at a time; runs are cut into pieces
// of at most this many bytes.
constexpr uint32_t kMaxSoundPiece = 1u << 20;

}  // namespace

size_t whole_jpeg(const uint8_t* p, size_t n, int* width, int* height, bool* cut) {
  *cut = false;
  if (!looks_like_jpeg(p, n)) return 0;
  jpeg_decompress_struct d;
  Failure f;
  d.err = jpeg_std_error(&f.mgr);
  f.mgr.error_exit = fail;
  f.mgr.emit_message = warn;
  // Locals changed after setjmp are volatile so that their values survive the jump.
  volatile size_t length = 0;
  volatile bool created = false;
  JSAMPLE row[kMaxSide];
  if (setjmp(f.jump) == 0) {
    jpeg_create_decompress(&d);
    created = true;
    jpeg_mem_src(&d, p, n);
    jpeg_read_header(&d, TRUE);
    if (d.image_width == 0 || d.image_height == 0 || d.image_width > kMaxSide || d.image_height > kMaxSide) {
      jpeg_destroy_decompress(&d);
      return 0;
    }
    *width = int(d.image_width);
    *height = int(d.image_height);
    d.scale_num = 1;
    d.scale_denom = 8;
    d.out_color_space = JCS_GRAYSCALE;
    d.dct_method = JDCT_IFAST;
    d.do_fancy_upsampling = FALSE;
    d.buffered_image = FALSE;
    jpeg_start_decompress(&d);
    JSAMPROW rows[1] = {row};
    while (d.output_scanline < d.output_height) jpeg_read_scanlines(&d, rows, 1);
    jpeg_finish_decompress(&d);
    length = n - d.src->bytes_in_buffer;
  } else {
    *cut = f.cut;
    length = 0;
  }
  if (created) jpeg_destroy_decompress(&d);
  return length;
}

int whole_frame(uint32_t codec, const uint8_t* p, size_t n) {
  if (codec != 0x6A706567) return -1;  // "jpeg"
  int w, h;
  bool cut;
  return whole_jpeg(p, n, &w, &h, &cut) == n;
}

namespace {

// Where the next whole frame of the scan's size begins in [from, to), or -1. With
// `torn`, the first one cut short by the end of the bytes will do too.
int64_t next_frame(const uint8_t* file, int64_t from, int64_t to, const Kinds& k, bool torn) {
  static const uint8_t kSoi[3] = {0xFF, 0xD8, 0xFF};
  for (int64_t at = from; at < to; ++at) {
    const void* hit = memmem(file + at, size_t(to - at), kSoi, sizeof kSoi);
    if (!hit) return -1;
    at = static_cast<const uint8_t*>(hit) - file;
    int w = 0, h = 0;
    bool cut = false;
    const size_t len = whole_jpeg(file + at, size_t(to - at), &w, &h, &cut);
    if ((len || (torn && cut)) && (k.width == 0 || (w == k.width && h == k.height))) return at;
  }
  return -1;
}

}  // namespace

Found scan(const uint8_t* file, int64_t from, int64_t to, bool tail, Kinds* k) {
  Found found;
  int64_t pos = from;
  int64_t run = 0;  // bytes of sound since the last frame, not yet made pieces
  auto close_run = [&] {
    if (run == 0) return;
    int64_t at = pos - run;
    const uint32_t most = k->sound_block_bytes ? k->sound_block_bytes
                                               : kMaxSoundPiece / k->sound_frame_bytes * k->sound_frame_bytes;
    while (run > 0) {
      const uint32_t step = uint32_t(std::min<int64_t>(run, most));
      found.pieces.push_back(Piece{at, step, false, step / k->sound_frame_bytes});
      at += step;
      run -= step;
    }
  };
  bool cut = false;
  while (pos < to) {
    const uint8_t* p = file + pos;
    const size_t n = size_t(to - pos);
    if (k->video && looks_like_jpeg(p, n)) {
      int w = 0, h = 0;
      bool torn = false;
      const size_t len = whole_jpeg(p, n, &w, &h, &torn);
      if (len && len <= UINT32_MAX && (k->width == 0 || (w == k->width && h == k->height))) {
        k->width = w, k->height = h;
        close_run();
        found.pieces.push_back(Piece{pos, uint32_t(len), true, 1});
        pos += int64_t(len);
        continue;
      }
      if (torn && tail) {
        cut = true;
        break;
      }
      // A damaged frame, or sound that begins like one by a rare chance: either way
      // the scan stops rather than guess, and the rest counts as unread.
      break;
    }
    // The movie resource after the media (see is_resource) is no sound.
    if (is_resource(p, n)) break;
    if (!k->sound_frame_bytes) {
      // Sound whose format went with the journal: the frames after it are still found.
      if (!k->video) break;
      int64_t next = next_frame(file, pos + 1, to, *k, false);
      if (next < 0 && tail) {
        // Up to a last frame cut short, or the zeros a power cut leaves at the end.
        next = to;
        while (next > pos && file[next - 1] == 0) --next;
        if (const int64_t torn = next_frame(file, pos + 1, next, *k, true); torn > 0) next = torn;
      }
      if (next < 0) next = to;
      if (next == pos) break;
      found.formatless += next - pos;
      pos = next;
      continue;
    }
    // A frame of sound at a time: blocks may be cut short (a sync takes what the
    // microphone has of one), and a frame follows the sound before it at once.
    const uint32_t step = k->sound_frame_bytes;
    if (n < step) {
      cut = tail;
      break;
    }
    run += step;
    pos += step;
  }
  close_run();
  found.end = pos;
  if (pos < to && tail && !cut) {
    // A power cut leaves the end of a file unwritten (zeros), after a sample it cut
    // short or none.
    int64_t last = to;
    while (last > pos && file[last - 1] == 0) --last;
    bool torn = last == pos;
    int w, h;
    if (!torn && last < to && k->video) whole_jpeg(file + pos, size_t(last - pos), &w, &h, &torn);
    cut = torn;
  }
  found.cut = cut || pos == to;
  return found;
}

}  // namespace capvox::platform::movie::salvage
