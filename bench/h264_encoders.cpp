// libx264 beside OpenH264 on the same raw 4:2:0 frames, one thread each: CPU per frame,
// bytes per second at 30 fps, and PSNR of the decoded frames (libavcodec) against the
// source. OpenH264 is given the bit rate libx264 reached, so the two meet at one size.
//
// The still scene is the file's first frame held, with fresh sensor-like noise in
// every frame (a desk camera): NOISE > 0 gives its standard deviation in levels.
//
//   bench_h264_encoders FILE.yuv WIDTH HEIGHT [FRAMES] [CRF] [PRESET] [NOISE]
#include "h264_encoders.h"

#include <cstdint>
#include <x264.h>
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// PSNR over all three planes of every frame, from the summed squared error.
double psnr_of(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& source, int w, int h, int frames) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  const size_t frameBytes = size_t(w) * h * 3 / 2;
  double sse = 0;
  int got = 0;
  auto take = [&] {
    while (avcodec_receive_frame(ctx, f) == 0) {
      const uint8_t* src = source.data() + frameBytes * size_t(got);
      const int pw[3] = {w, w / 2, w / 2}, ph[3] = {h, h / 2, h / 2};
      size_t off = 0;
      for (int p = 0; p < 3; ++p) {
        for (int y = 0; y < ph[p]; ++y)
          for (int x = 0; x < pw[p]; ++x) {
            const int d = int(f->data[p][y * f->linesize[p] + x]) - src[off + size_t(y) * pw[p] + x];
            sse += d * d;
          }
        off += size_t(pw[p]) * ph[p];
      }
      ++got;
    }
  };
  const uint8_t* at = stream.data();
  int left = int(stream.size());
  while (left > 0 || pkt->size) {
    const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, at, left, AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    at += used, left -= used;
    if (pkt->size) {
      avcodec_send_packet(ctx, pkt);
      take();
    } else if (left == 0) {
      av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (pkt->size) avcodec_send_packet(ctx, pkt), take();
      break;
    }
  }
  avcodec_send_packet(ctx, nullptr);
  take();
  av_frame_free(&f);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  if (got != frames) std::fprintf(stderr, "decoded %d of %d frames\n", got, frames);
  const double mse = sse / (double(frameBytes) * std::max(got, 1));
  return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
}

Result run_x264(const std::vector<uint8_t>& src, int w, int h, int frames, double crf, const char* preset,
                std::vector<uint8_t>& stream) {
  x264_param_t p;
  x264_param_default_preset(&p, preset, "zerolatency");
  p.i_threads = 1;
  p.i_log_level = X264_LOG_WARNING;
  p.i_width = w, p.i_height = h, p.i_csp = X264_CSP_I420;
  p.i_fps_num = 30, p.i_fps_den = 1;
  p.i_keyint_max = 60;
  p.rc.i_rc_method = X264_RC_CRF;
  p.rc.f_rf_constant = float(crf);
  p.b_annexb = 1;
  x264_param_apply_profile(&p, "high");
  x264_t* enc = x264_encoder_open(&p);
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420, in.img.i_plane = 3;
  const size_t frameBytes = size_t(w) * h * 3 / 2;
  double t0 = cpu_seconds();
  auto put = [&](x264_nal_t* nal, int n) {
    for (int i = 0; i < n; ++i) stream.insert(stream.end(), nal[i].p_payload, nal[i].p_payload + nal[i].i_payload);
  };
  for (int k = 0; k < frames; ++k) {
    uint8_t* y = const_cast<uint8_t*>(src.data()) + frameBytes * size_t(k);
    in.img.plane[0] = y, in.img.plane[1] = y + w * h, in.img.plane[2] = y + w * h * 5 / 4;
    in.img.i_stride[0] = w, in.img.i_stride[1] = in.img.i_stride[2] = w / 2;
    in.i_pts = k;
    x264_nal_t* nal;
    int n;
    if (x264_encoder_encode(enc, &nal, &n, &in, &out) > 0) put(nal, n);
  }
  while (x264_encoder_delayed_frames(enc)) {
    x264_nal_t* nal;
    int n;
    if (x264_encoder_encode(enc, &nal, &n, nullptr, &out) > 0) put(nal, n);
  }
  Result r;
  r.cpu_ms = (cpu_seconds() - t0) * 1000 / frames;
  x264_encoder_close(enc);
  r.bytes = stream.size();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE.yuv WIDTH HEIGHT [FRAMES] [CRF] [PRESET]\n", argv[0]);
    return 2;
  }
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  int frames = argc > 4 ? std::atoi(argv[4]) : 90;
  const double crf = argc > 5 ? std::atof(argv[5]) : 26;
  const char* preset = argc > 6 ? argv[6] : "veryfast";
  const double noise = argc > 7 ? std::atof(argv[7]) : 0;
  av_log_set_level(AV_LOG_ERROR);
  FILE* f = std::fopen(argv[1], "rb");
  if (!f) return std::perror(argv[1]), 1;
  const size_t frameBytes = size_t(w) * h * 3 / 2;
  std::vector<uint8_t> src(frameBytes * size_t(frames));
  frames = int(std::fread(src.data(), 1, src.size(), f) / frameBytes);
  std::fclose(f);
  if (noise > 0) {
    std::mt19937 rng(1);
    std::normal_distribution<double> n(0, noise);
    for (int k = 1; k < frames; ++k) std::memcpy(src.data() + frameBytes * k, src.data(), frameBytes);
    for (uint8_t& v : src) v = uint8_t(std::clamp(int(std::lround(v + n(rng))), 0, 255));
  }
  std::vector<uint8_t> a, b;
  Result x = run_x264(src, w, h, frames, crf, preset, a);
  x.psnr = psnr_of(a, src, w, h, frames);
  const int bitrate = int(double(x.bytes) * 8 * 30 / frames);
  Result o = run_openh264(src, w, h, frames, bitrate, b);
  o.psnr = psnr_of(b, src, w, h, frames);
  std::printf("%-10s %10s %12s %8s\n", "encoder", "cpu ms/fr", "bytes/s", "PSNR dB");
  std::printf("%-10s %10.2f %12.0f %8.2f   (%s, crf %.0f)\n", "libx264", x.cpu_ms, double(x.bytes) * 30 / frames, x.psnr,
              preset, crf);
  std::printf("%-10s %10.2f %12.0f %8.2f   (bit rate %d)\n", "openh264", o.cpu_ms, double(o.bytes) * 30 / frames, o.psnr,
              bitrate);
  return 0;
}
