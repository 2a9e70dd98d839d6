// The H.264 encoder: libx264 tuned for live capture (no look-ahead, no B-frames, one
// thread, a key frame every two seconds), fed I420 pictures through a bounded queue.
#include "encode/h264.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <x264.h>
}

namespace capvox::platform::encode {
namespace {

constexpr size_t kQueueDepth = 3;

}  // namespace

// Normal (0x200) is CRF 26, as a desk camera's recording holds about 40 dB there; each
// quality step of 0x100 is 5 CRF; lossless is CRF 0.
float crf_of_quality(int quality) {
  if (quality >= 0x400) return 0;
  const double q = std::clamp(quality, 0, 0x3FF) / 256.0;
  return float(std::clamp(36.0 - 5.0 * q, 1.0, 51.0));
}

std::unique_ptr<H264Encoder> H264Encoder::open(const H264Settings& s) {
  if (s.width <= 0 || s.height <= 0 || s.width % 2 || s.height % 2 || s.frame_duration <= 0) return nullptr;
  x264_param_t p;
  if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0) return nullptr;
  p.i_log_level = X264_LOG_NONE;
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.i_width = s.width, p.i_height = s.height;
  p.i_csp = X264_CSP_I420;  // the planes are full range (J420); the VUI says so
  p.i_timebase_num = 1, p.i_timebase_den = uint32_t(s.time_scale);
  p.i_fps_num = uint32_t(s.time_scale), p.i_fps_den = uint32_t(s.frame_duration);
  p.b_vfr_input = 1;
  // Key frames by the clock rather than by count (frames may be dropped), asked for at
  // each frame due; none where the scene cuts, so that a player finds them where it seeks.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;
  p.i_bframe = 0;
  p.b_annexb = 0;         // lengths before the units, as a movie's samples carry them
  p.b_repeat_headers = 1; // SPS and PPS in each key frame too: a salvage needs no journal
  // BT.601 at full range, as JPEG has it: a camera's JPEG goes in as it decodes.
  p.vui.i_colorprim = 2, p.vui.i_transfer = 2, p.vui.i_colmatrix = 6;
  p.vui.b_fullrange = 1;
  if (s.bytes_per_second > 0) {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = int(std::max<int64_t>(1, s.bytes_per_second * 8 / 1000));
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = p.rc.i_bitrate;  // a second's worth
  } else {
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = crf_of_quality(s.quality);
  }
  if (x264_param_apply_profile(&p, s.quality >= 0x400 ? "high444" : "high") < 0) return nullptr;
  std::unique_ptr<H264Encoder> e(new H264Encoder);
  e->enc_ = x264_encoder_open(&p);
  if (!e->enc_) return nullptr;
  e->width_ = s.width, e->height_ = s.height;
  e->key_every_ = int64_t(s.keyframe_seconds) * s.time_scale;

  x264_nal_t* nal;
  int n;
  if (x264_encoder_headers(e->enc_, &nal, &n) < 0) return nullptr;
  const uint8_t *sps = nullptr, *pps = nullptr;
  size_t spsLen = 0, ppsLen = 0;
  for (int i = 0; i < n; ++i) {
    // Each payload starts with its 4-byte length.
    if (nal[i].i_type == NAL_SPS) sps = nal[i].p_payload + 4, spsLen = size_t(nal[i].i_payload - 4);
    if (nal[i].i_type == NAL_PPS) pps = nal[i].p_payload + 4, ppsLen = size_t(nal[i].i_payload - 4);
  }
  if (!sps || !pps || spsLen < 4) return nullptr;
  std::vector<uint8_t>& c = e->config_;
  c = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, uint8_t(spsLen >> 8), uint8_t(spsLen)};
  c.insert(c.end(), sps, sps + spsLen);
  c.insert(c.end(), {1, uint8_t(ppsLen >> 8), uint8_t(ppsLen)});
  c.insert(c.end(), pps, pps + ppsLen);
  e->worker_ = std::thread([raw = e.get()] { raw->run(); });
  return e;
}

H264Encoder::~H264Encoder() {
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (enc_) x264_encoder_close(enc_);
  if (jpeg_) tjDestroy(jpeg_);
}

std::unique_ptr<H264Encoder::Picture> H264Encoder::slot() {
  std::unique_ptr<Picture> pic;
  {
    std::lock_guard<std::mutex> l(m_);
    if (queue_.size() >= kQueueDepth) {
      ++dropped_;
      return nullptr;
    }
    if (!spare_.empty()) pic = std::move(spare_.back()), spare_.pop_back();
  }
  if (!pic) pic = std::make_unique<Picture>();
  pic->planes.resize(size_t(width_) * height_ * 3 / 2);
  return pic;
}

bool H264Encoder::queue(std::unique_ptr<Picture> pic, int64_t time, bool key) {
  if (key || time >= next_key_) {
    key = true;
    next_key_ = time + key_every_;
  }
  pic->time = time;
  pic->key = key;
  {
    std::lock_guard<std::mutex> l(m_);
    queue_.push_back(std::move(pic));
  }
  wake_.notify_one();
  return true;
}

OSErr H264Encoder::submit_jpeg(const uint8_t* jpeg, size_t size, int64_t time, bool key, bool* taken) {
  *taken = false;
  if (!jpeg_ && !(jpeg_ = tjInitDecompress())) return memFullErr;
  int w, h, sub, space;
  if (tjDecompressHeader3(jpeg_, jpeg, static_cast<unsigned long>(size), &w, &h, &sub, &space) != 0 || w != width_ ||
      h != height_)
    return codecBadDataErr;
  std::unique_ptr<Picture> pic = slot();
  if (!pic) return noErr;
  uint8_t* y = pic->planes.data();
  uint8_t* u = y + size_t(w) * h;
  uint8_t* v = u + size_t(w / 2) * (h / 2);
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_FASTDCT;
  bool ok;
  if (sub == TJSAMP_420 || sub == TJSAMP_GRAY) {
    unsigned char* planes[3] = {y, u, v};
    int strides[3] = {w, w / 2, w / 2};
    ok = tjDecompressToYUVPlanes(jpeg_, jpeg, static_cast<unsigned long>(size), planes, w, strides, h, flags) == 0;
    if (ok && sub == TJSAMP_GRAY) std::memset(u, 128, size_t(w / 2) * (h / 2) * 2);
  } else if (sub == TJSAMP_422 || sub == TJSAMP_444) {
    const int cw = sub == TJSAMP_422 ? w / 2 : w;
    jpeg_planes_.resize(size_t(cw) * h * 2);
    unsigned char* planes[3] = {y, jpeg_planes_.data(), jpeg_planes_.data() + size_t(cw) * h};
    int strides[3] = {w, cw, cw};
    ok = tjDecompressToYUVPlanes(jpeg_, jpeg, static_cast<unsigned long>(size), planes, w, strides, h, flags) == 0;
    if (ok) {
      auto halve = sub == TJSAMP_422 ? libyuv::I422ToI420 : libyuv::I444ToI420;
      ok = halve(y, w, planes[1], cw, planes[2], cw, y, w, u, w / 2, v, w / 2, w, h) == 0;
    }
  } else {
    // Other subsamplings through RGB.
    argb_.resize(size_t(w) * h * 4);
    ok = tjDecompress2(jpeg_, jpeg, static_cast<unsigned long>(size), argb_.data(), w, w * 4, h, TJPF_BGRA, flags) == 0 &&
         libyuv::ARGBToJ420(argb_.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h) == 0;
  }
  if (!ok) {
    std::lock_guard<std::mutex> l(m_);
    spare_.push_back(std::move(pic));
    return codecBadDataErr;
  }
  *taken = queue(std::move(pic), time, key);
  return noErr;
}

bool H264Encoder::submit(const uint8_t* argb, int rowBytes, int64_t time, bool key) {
  std::unique_ptr<Picture> pic = slot();
  if (!pic) return false;
  const int w = width_, h = height_;
  uint8_t* y = pic->planes.data();
  uint8_t* u = y + size_t(w) * h;
  uint8_t* v = u + size_t(w / 2) * (h / 2);
  // libyuv names pixels by the little-endian word: bytes A, R, G, B are its "BGRA", and
  // its full-range conversion takes "ARGB" (bytes B, G, R, A) alone.
  argb_.resize(size_t(w) * h * 4);
  libyuv::BGRAToARGB(argb, rowBytes, argb_.data(), w * 4, w, h);
  libyuv::ARGBToJ420(argb_.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
  return queue(std::move(pic), time, key);
}

void H264Encoder::take(std::vector<H264Frame>& out) {
  std::lock_guard<std::mutex> l(m_);
  for (H264Frame& f : done_) out.push_back(std::move(f));
  done_.clear();
}

void H264Encoder::finish(std::vector<H264Frame>& out) {
  {
    std::unique_lock<std::mutex> l(m_);
    flush_ = true;
    wake_.notify_one();
    idle_.wait(l, [&] { return !flush_; });
  }
  take(out);
}

void H264Encoder::run() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    wake_.wait(l, [&] { return stop_ || flush_ || !queue_.empty(); });
    if (stop_) return;
    if (!queue_.empty()) {
      std::unique_ptr<Picture> pic = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      encode(pic.get());
      l.lock();
      spare_.push_back(std::move(pic));
      continue;
    }
    // Flushing, the queue empty: what the encoder still holds (nothing, without
    // look-ahead) comes out, and the caller is let go.
    l.unlock();
    encode(nullptr);
    l.lock();
    flush_ = false;
    idle_.notify_all();
  }
}

void H264Encoder::encode(Picture* p) {
  x264_picture_t in, out;
  x264_picture_init(&in);
  x264_nal_t* nal;
  int n;
  auto collect = [&](int bytes) {
    if (bytes <= 0) return;
    H264Frame f;
    f.data.assign(nal[0].p_payload, nal[0].p_payload + bytes);  // the units lie end to end
    f.time = out.i_dts;
    f.composition = int32_t(out.i_pts - out.i_dts);
    f.key = out.b_keyframe != 0;
    std::lock_guard<std::mutex> l(m_);
    done_.push_back(std::move(f));
  };
  if (p) {
    const int w = width_, h = height_;
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = p->planes.data();
    in.img.plane[1] = in.img.plane[0] + size_t(w) * h;
    in.img.plane[2] = in.img.plane[1] + size_t(w / 2) * (h / 2);
    in.img.i_stride[0] = w, in.img.i_stride[1] = in.img.i_stride[2] = w / 2;
    in.i_pts = p->time;
    in.i_type = p->key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    collect(x264_encoder_encode(enc_, &nal, &n, &in, &out));
    return;
  }
  while (x264_encoder_delayed_frames(enc_) > 0) {
    const int bytes = x264_encoder_encode(enc_, &nal, &n, nullptr, &out);
    if (bytes < 0) break;
    collect(bytes);
  }
}

bool split_nal_units(const uint8_t* p, size_t n, std::vector<std::pair<const uint8_t*, size_t>>* units) {
  units->clear();
  size_t at = 0;
  while (at < n) {
    if (n - at < 5) return false;
    const size_t len = size_t(p[at]) << 24 | size_t(p[at + 1]) << 16 | size_t(p[at + 2]) << 8 | p[at + 3];
    if (len == 0 || len > n - at - 4 || (p[at + 4] & 0x80)) return false;
    units->emplace_back(p + at + 4, len);
    at += 4 + len;
  }
  return !units->empty();
}

}  // namespace capvox::platform::encode
