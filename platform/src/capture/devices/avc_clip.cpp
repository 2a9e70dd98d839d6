// H.264 clips: libavcodec's decoder fed the track's samples in order.
#include "capture/devices/avc_clip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>

namespace capvox::platform::capture {

std::unique_ptr<AvcClipDecoder> AvcClipDecoder::open(const std::vector<uint8_t>& config, std::string* why) {
  // Baseline, Main, Extended and High are 8-bit 4:2:0; the others may be more.
  const uint8_t profile = config.size() >= 4 ? config[1] : 0;
  if (profile != 66 && profile != 77 && profile != 88 && profile != 100)
    return *why = "its H.264 is of a profile other than Baseline, Main or High (8-bit 4:2:0)", nullptr;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return *why = "no H.264 decoder", nullptr;
  std::unique_ptr<AvcClipDecoder> d(new AvcClipDecoder);
  d->ctx_ = avcodec_alloc_context3(codec);
  d->frame_ = av_frame_alloc();
  d->packet_ = av_packet_alloc();
  if (!d->ctx_ || !d->frame_ || !d->packet_) return *why = "no memory for its decoder", nullptr;
  d->ctx_->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!d->ctx_->extradata) return *why = "no memory for its decoder", nullptr;
  std::memcpy(d->ctx_->extradata, config.data(), config.size());
  d->ctx_->extradata_size = int(config.size());
  d->ctx_->thread_count = 1;  // a camera's frames come one at a time, on the caller's thread
  av_log_set_level(AV_LOG_QUIET);
  if (avcodec_open2(d->ctx_, codec, nullptr) < 0) return *why = "its H.264 decoder configuration is damaged", nullptr;
  return d;
}

AvcClipDecoder::~AvcClipDecoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&ctx_);
}

OSErr AvcClipDecoder::restart() {
  avcodec_flush_buffers(ctx_);
  sent_ = shown_ = 0;
  drained_ = held_ = false;
  return noErr;
}

OSErr AvcClipDecoder::frame(uint64_t index, uint64_t samples, const ReadSample& read, RawFrame& out) {
  if (held_ && index + 1 == shown_) {
    out = last_;
    return noErr;
  }
  if (index < shown_) restart();
  for (;;) {
    const int r = avcodec_receive_frame(ctx_, frame_);
    if (r == 0) {
      if (shown_++ == index) {
        const OSErr e = take(out);
        held_ = !e;
        last_ = out;
        return e;
      }
      av_frame_unref(frame_);
      continue;
    }
    if (r == AVERROR_EOF) return eofErr;
    if (r != AVERROR(EAGAIN)) return codecBadDataErr;
    if (sent_ < samples) {
      if (OSErr e = read(sent_++, sample_)) return e;
      if (av_new_packet(packet_, int(sample_.size())) < 0) return memFullErr;
      std::memcpy(packet_->data, sample_.data(), sample_.size());
      const int s = avcodec_send_packet(ctx_, packet_);
      av_packet_unref(packet_);
      // A damaged frame is skipped: the next one (or the next key frame) goes on.
      if (s < 0 && s != AVERROR_INVALIDDATA) return codecBadDataErr;
    } else if (!drained_) {
      drained_ = true;
      avcodec_send_packet(ctx_, nullptr);
    } else {
      return eofErr;
    }
  }
}

// The frame received, copied into planes of the layout convert_frame takes ("YU12",
// rows of an even width).
OSErr AvcClipDecoder::take(RawFrame& out) {
  if (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) {
    const int w = frame_->width, h = frame_->height, stride = (w + 1) & ~1, cw = stride / 2, ch = (h + 1) / 2;
    planes_.resize(size_t(stride) * h + size_t(cw) * ch * 2);
    uint8_t* y = planes_.data();
    uint8_t* u = y + size_t(stride) * h;
    uint8_t* v = u + size_t(cw) * ch;
    for (int r = 0; r < h; ++r) std::memcpy(y + size_t(r) * stride, frame_->data[0] + r * frame_->linesize[0], size_t(w));
    for (int r = 0; r < ch; ++r) {
      std::memcpy(u + size_t(r) * cw, frame_->data[1] + r * frame_->linesize[1], size_t((w + 1) / 2));
      std::memcpy(v + size_t(r) * cw, frame_->data[2] + r * frame_->linesize[2], size_t((w + 1) / 2));
    }
    out = RawFrame{};
    out.type = kOtherFrame;
    out.fourcc = uint32_t('Y') | uint32_t('U') << 8 | uint32_t('1') << 16 | uint32_t('2') << 24;
    out.data = planes_.data();
    out.size = planes_.size();
    out.width = w, out.height = h, out.stride = stride;
    out.colour.full_range = frame_->format == AV_PIX_FMT_YUVJ420P || frame_->color_range == AVCOL_RANGE_JPEG;
    // Unsaid, the matrix goes by the size, as players take it.
    switch (frame_->colorspace) {
      case AVCOL_SPC_BT709: out.colour.matrix = YcbcrMatrix::Bt709; break;
      case AVCOL_SPC_BT2020_NCL: out.colour.matrix = YcbcrMatrix::Bt2020; break;
      case AVCOL_SPC_BT470BG: case AVCOL_SPC_SMPTE170M: out.colour.matrix = YcbcrMatrix::Bt601; break;
      default: out.colour.matrix = h >= 720 ? YcbcrMatrix::Bt709 : YcbcrMatrix::Bt601;
    }
    av_frame_unref(frame_);
    return noErr;
  }
  av_frame_unref(frame_);
  return codecBadDataErr;
}

}  // namespace capvox::platform::capture
