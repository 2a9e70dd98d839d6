// H.264 salvage: frames found by their NAL unit lengths, each checked by a decode.
#include "movie/avc_salvage.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstring>

namespace capvox::platform::movie::salvage {
namespace {

// A recorder's frame is a few units: parameter sets and SEI before its slice.
constexpr int kMaxUnits = 8;
constexpr size_t kMaxFrame = 64u << 20;

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

size_t avc_frame(const uint8_t* p, size_t n, bool* cut) {
  *cut = false;
  size_t at = 0;
  for (int unit = 0; unit < kMaxUnits; ++unit) {
    if (n - at < 5) return *cut = at + 4 < n || unit > 0, 0;
    const size_t len = get32(p + at);
    const uint8_t header = p[at + 4];
    const int type = header & 0x1F;
    // The forbidden bit clear; slices (1, 5), SEI (6), SPS (7), PPS (8), delimiter (9).
    if (len == 0 || len > kMaxFrame || (header & 0x80) || type < 1 || (type > 1 && type < 5) || type > 9) return 0;
    if ((type == 5 || type == 7 || type == 8) && !(header & 0x60)) return 0;  // these are always referenced
    if (len > n - at - 4) return *cut = true, 0;
    at += 4 + len;
    if (type == 1 || type == 5) return at;
  }
  return 0;
}

bool avc_key_frame(const uint8_t* p, size_t n) {
  for (size_t at = 0; at + 5 <= n;) {
    const size_t len = get32(p + at);
    if ((p[at + 4] & 0x1F) == 5) return true;
    if (len > n - at - 4) break;
    at += 4 + len;
  }
  return false;
}

std::unique_ptr<AvcScanner> AvcScanner::open(const std::vector<uint8_t>& config) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec || config.empty()) return nullptr;
  std::unique_ptr<AvcScanner> s(new AvcScanner);
  s->ctx_ = avcodec_alloc_context3(codec);
  s->packet_ = av_packet_alloc();
  s->frame_ = av_frame_alloc();
  if (!s->ctx_ || !s->packet_ || !s->frame_) return nullptr;
  s->ctx_->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!s->ctx_->extradata) return nullptr;
  std::memcpy(s->ctx_->extradata, config.data(), config.size());
  s->ctx_->extradata_size = int(config.size());
  s->ctx_->thread_count = 1;
  // Damage is an error, not a picture concealed.
  s->ctx_->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CRCCHECK;
  av_log_set_level(AV_LOG_QUIET);
  if (avcodec_open2(s->ctx_, codec, nullptr) < 0) return nullptr;
  return s;
}

AvcScanner::~AvcScanner() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&ctx_);
}

bool AvcScanner::decodes(const uint8_t* p, size_t n) {
  if (av_new_packet(packet_, int(n)) < 0) return false;
  std::memcpy(packet_->data, p, n);
  const int sent = avcodec_send_packet(ctx_, packet_);
  av_packet_unref(packet_);
  if (sent < 0) return false;
  int got = 0;
  for (;;) {
    const int r = avcodec_receive_frame(ctx_, frame_);
    if (r == AVERROR(EAGAIN)) break;
    if (r < 0) return false;
    got |= !(frame_->flags & AV_FRAME_FLAG_CORRUPT) && !frame_->decode_error_flags;
    if (!got) return false;
  }
  return true;
}

void AvcScanner::prime(const uint8_t* p, size_t n) { decodes(p, n); }

Found AvcScanner::scan(const uint8_t* file, int64_t from, int64_t to, bool tail, bool soundBetween,
                       int64_t* skipped) {
  Found f;
  f.end = from;
  *skipped = 0;
  for (int64_t at = from; at < to;) {
    bool cut = false;
    const size_t n = avc_frame(file + at, size_t(to - at), &cut);
    if (n > 0 && decodes(file + at, n)) {
      f.pieces.push_back(Piece{at, uint32_t(n), true, 1});
      at += int64_t(n);
      f.end = at;
      continue;
    }
    if (cut && tail && !soundBetween) {
      f.cut = true;
      return f;
    }
    if (!soundBetween) return f;
    ++at;  // sound, or a frame that does not decode: on to the next place a frame may begin
  }
  // Everything between the frames is sound (or, last, a frame cut short).
  if (soundBetween) {
    int64_t framed = 0;
    for (const Piece& p : f.pieces) framed += p.size;
    *skipped = to - from - framed;
    f.cut = tail;
    f.end = to;
  }
  return f;
}

}  // namespace capvox::platform::movie::salvage
