// libavcodec behind the sync check's decoders.
#include "capture_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace capture_decode {

std::unique_ptr<Decoder> Decoder::Open(bool h264, const std::vector<uint8_t>& config) {
  const AVCodec* codec = avcodec_find_decoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC);
  if (!codec || config.empty()) return nullptr;
  std::unique_ptr<Decoder> d(new Decoder);
  d->ctx_ = avcodec_alloc_context3(codec);
  d->frame_ = av_frame_alloc();
  d->packet_ = av_packet_alloc();
  if (!d->ctx_ || !d->frame_ || !d->packet_) return nullptr;
  d->ctx_->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!d->ctx_->extradata) return nullptr;
  std::memcpy(d->ctx_->extradata, config.data(), config.size());
  d->ctx_->extradata_size = int(config.size());
  d->ctx_->thread_count = 1;
  d->ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;  // a frame out for each frame in
  av_log_set_level(AV_LOG_QUIET);
  if (avcodec_open2(d->ctx_, codec, nullptr) < 0) return nullptr;
  return d;
}

Decoder::~Decoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&ctx_);
}

bool Decoder::Send(const std::vector<uint8_t>& data) {
  if (data.empty() || av_new_packet(packet_, int(data.size())) < 0) return false;
  std::memcpy(packet_->data, data.data(), data.size());
  const int r = avcodec_send_packet(ctx_, packet_);
  av_packet_unref(packet_);
  return r >= 0;
}

double Decoder::Luma(const std::vector<uint8_t>& sample) {
  if (!Send(sample) || avcodec_receive_frame(ctx_, frame_) < 0) return -1;
  double sum = 0;
  const int w = frame_->width, h = frame_->height;
  // Every fourth row and column is plenty for a mean.
  int64_t n = 0;
  for (int y = 0; y < h; y += 4)
    for (int x = 0; x < w; x += 4) sum += frame_->data[0][y * frame_->linesize[0] + x], ++n;
  av_frame_unref(frame_);
  return n ? sum / double(n) : -1;
}

bool Decoder::Sound(const std::vector<uint8_t>& packet, std::vector<int>* out) {
  if (!Send(packet)) return false;
  while (avcodec_receive_frame(ctx_, frame_) == 0) {
    const int channels = frame_->ch_layout.nb_channels;
    if (frame_->format != AV_SAMPLE_FMT_FLTP || channels < 1) return false;
    for (int i = 0; i < frame_->nb_samples; ++i) {
      double v = 0;
      for (int c = 0; c < channels; ++c) v += reinterpret_cast<const float*>(frame_->data[c])[i];
      out->push_back(int(std::lround(std::min(1.0, std::fabs(v / channels)) * 32767)));
    }
    av_frame_unref(frame_);
  }
  return true;
}

}  // namespace capture_decode
