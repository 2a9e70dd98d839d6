// The AAC encoder: libavcodec's "aac" at 64 kbit/s a channel, planar float frames of
// 1024, the packet that ends the stream cut to the sound it holds.
#include "encode/aac.h"

extern "C" {
#include <libavutil/log.h>
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>

namespace capvox::platform::encode {

std::unique_ptr<AacEncoder> AacEncoder::open(int rate, int channels) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec || rate <= 0 || channels < 1 || channels > 2) return nullptr;
  std::unique_ptr<AacEncoder> e(new AacEncoder);
  e->ctx_ = avcodec_alloc_context3(codec);
  if (!e->ctx_) return nullptr;
  AVCodecContext* c = e->ctx_;
  c->sample_rate = rate;
  av_channel_layout_default(&c->ch_layout, channels);
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->bit_rate = 64000 * channels;
  c->profile = FF_PROFILE_AAC_LOW;
  c->thread_count = 1;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // Its closing statistics ("Qavg: ...") would land on a host program's stderr.
  av_log_set_level(AV_LOG_QUIET);
  if (avcodec_open2(c, codec, nullptr) < 0 || c->frame_size != int(kAacFrames) ||
      c->initial_padding != int(kAacPriming) || c->extradata_size <= 0)
    return nullptr;
  e->config_.assign(c->extradata, c->extradata + c->extradata_size);
  e->channels_ = channels;
  e->frame_ = av_frame_alloc();
  e->packet_ = av_packet_alloc();
  if (!e->frame_ || !e->packet_) return nullptr;
  e->frame_->format = c->sample_fmt;
  e->frame_->nb_samples = c->frame_size;
  e->frame_->sample_rate = rate;
  if (av_channel_layout_copy(&e->frame_->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(e->frame_, 0) < 0)
    return nullptr;
  return e;
}

AacEncoder::~AacEncoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&ctx_);
}

int AacEncoder::bit_rate() const { return int(ctx_->bit_rate); }

bool AacEncoder::add(const uint8_t* pcm, int frames, std::vector<AacPacket>& out) {
  for (int i = 0; i < frames;) {
    if (av_frame_make_writable(frame_) < 0) return false;
    const int n = std::min(frames - i, int(kAacFrames) - filled_);
    for (int ch = 0; ch < channels_; ++ch) {
      float* dst = reinterpret_cast<float*>(frame_->data[ch]) + filled_;
      for (int k = 0; k < n; ++k) {
        const uint8_t* s = pcm + (size_t(i + k) * channels_ + ch) * 2;
        dst[k] = float(int16_t(uint16_t(s[0] | s[1] << 8))) / 32768.0f;
      }
    }
    filled_ += n, i += n, fed_ += n;
    if (filled_ == int(kAacFrames)) {
      frame_->pts = fed_ - kAacFrames;
      if (!send(frame_, out)) return false;
      filled_ = 0;
    }
  }
  return true;
}

bool AacEncoder::finish(std::vector<AacPacket>& out) {
  if (filled_ > 0) {
    if (av_frame_make_writable(frame_) < 0) return false;
    for (int ch = 0; ch < channels_; ++ch)
      std::fill(reinterpret_cast<float*>(frame_->data[ch]) + filled_, reinterpret_cast<float*>(frame_->data[ch]) + kAacFrames, 0.0f);
    frame_->pts = fed_ - filled_;
    if (!send(frame_, out)) return false;
    filled_ = 0;
  }
  if (!send(nullptr, out)) return false;
  // The packets past the sound handed in hold only padding: the last keeps the frames
  // it still covers, so that the track ends where the sound did.
  int64_t excess = emitted_ - int64_t(kAacPriming) - fed_;
  for (auto it = out.rbegin(); it != out.rend() && excess > 0; ++it) {
    const uint32_t cut = uint32_t(std::min<int64_t>(excess, it->frames - 1));
    it->frames -= cut;
    excess -= cut;
  }
  return true;
}

bool AacEncoder::send(AVFrame* f, std::vector<AacPacket>& out) {
  if (avcodec_send_frame(ctx_, f) < 0) return false;
  for (;;) {
    const int r = avcodec_receive_packet(ctx_, packet_);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) return false;
    AacPacket p;
    p.data.assign(packet_->data, packet_->data + packet_->size);
    emitted_ += kAacFrames;
    out.push_back(std::move(p));
    av_packet_unref(packet_);
  }
}

}  // namespace capvox::platform::encode
