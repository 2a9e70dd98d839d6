// ALSA capture devices: every capture PCM device of every card, named as the ALSA
// device hints name it ("hw:CARD=Loopback,DEV=1"). While a run lasts the PCM is open
// without blocking, in periods of 20 ms; each SGIdle (and each read of the level meter)
// drains what it captured into a ring, converted to 16 bits, that the grabber reads by
// sample number. The ring holds two seconds, or the longest read and a second more.
// The device is opened as the hardware is: in the first sample format of kFormats it
// offers, at the rate nearest the one asked, in stereo where it can; the channel
// converts rate and channels.
// An overrun is recovered (prepare and start again) and counted; the frames it lost
// are silence as long as the time they took.
// A card can be opened once: grabbers that start while it captures share its ring,
// each reading from the frame that was the latest when it started, in the format the
// card was opened with (their channels convert it).
#include "capture/devices/backend.h"
#include "capture/devices/counters.h"
#include "capture/devices/pcm.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace capvox::platform::capture {
namespace {

constexpr int kRingSeconds = 2;
constexpr int kChunkFrames = 4096;  // read at most this much at a time

// The sample formats taken, best first: 16 bits as they are, then the wider ones.
struct Format {
  snd_pcm_format_t alsa;
  pcm::Encoding encoding;
};
constexpr Format kFormats[] = {{SND_PCM_FORMAT_S16_LE, pcm::Encoding::S16},
                               {SND_PCM_FORMAT_S32_LE, pcm::Encoding::S32},
                               {SND_PCM_FORMAT_S24_LE, pcm::Encoding::S24},
                               {SND_PCM_FORMAT_S24_3LE, pcm::Encoding::S24_3},
                               {SND_PCM_FORMAT_FLOAT_LE, pcm::Encoding::Float}};

// The first of kFormats that the configuration space `hw` still allows.
const Format* first_format(snd_pcm_t* p, snd_pcm_hw_params_t* hw) {
  for (const Format& f : kFormats)
    if (snd_pcm_hw_params_test_format(p, hw, f.alsa) == 0) return &f;
  return nullptr;
}

class AlsaInput final : public SoundSource {
 public:
  AlsaInput(std::string name, std::string pcm_name, int card, int device)
      : name_(std::move(name)), pcm_name_(std::move(pcm_name)), card_(card), device_(device) {
    probe();
  }
  ~AlsaInput() override { close_pcm(); }

  bool same(int card, int device) const { return card == card_ && device == device_; }

  std::string name() const override { return name_; }
  int32_t flags() const override { return why_.empty() ? 0 : 1; }
  bool available() const override { return why_.empty(); }
  std::vector<std::string> inputs() const override { return {pcm_name_}; }
  int input() const override { return 0; }
  OSErr select_input(int index) override { return index == 0 ? noErr : paramErr; }
  std::string describe() const override {
    if (!why_.empty()) return why_;
    return std::string(pcm::name_of(encoding_)) + ", " + std::to_string(min_rate_) + "-" + std::to_string(max_rate_) +
           " Hz, " + std::to_string(min_ch_) + "-" + std::to_string(max_ch_) + " channels";
  }

  int sample_rate() const override { return rate_; }
  int channels() const override { return channels_; }
  bool live() const override { return true; }

  OSErr start(int rate, int channels, double longest_read_s, int64_t* first_frame) override {
    *first_frame = 0;
    if (users_ == 0) {
      if (OSErr e = open_pcm(rate, longest_read_s)) return e;
      users_ = 1;
      return noErr;
    }
    drain();
    keep_frames(longest_read_s);
    *first_frame = total_;
    ++users_;
    if (rate != rate_ || std::clamp(channels, 1, 2) != channels_)
      device_log(name_ + ": already capturing at " + std::to_string(rate_) + " Hz, " + std::to_string(channels_) +
                 " channels, for another grabber: converted to " + std::to_string(rate) + " Hz, " +
                 std::to_string(channels) + " channels for this one");
    return noErr;
  }
  void stop() override {
    if (users_ > 0 && --users_ == 0) close_pcm();
  }

  bool block_ready(int64_t first, int count) override {
    if (!pcm_) return true;  // read_block says why
    drain();
    return error_ || first + count <= total_;
  }
  // What the card has captured by now: all of it is drained, so what is left is at
  // most the period the card has not handed over yet.
  bool clock_point(int64_t* samples, int64_t* at_us) override {
    if (!pcm_ || error_) return false;
    drain();
    *samples = total_;
    *at_us = int64_t(now_us());
    return !error_;
  }
  OSErr read_block(int64_t first, int count, double gain, int16_t* out) override {
    if (!pcm_) return cantDoThatInCurrentMode;
    if (error_) return error_;
    const int ch = channels_;
    const int64_t oldest = std::max<int64_t>(0, total_ - ring_frames_);
    int peak = 0;
    for (int i = 0; i < count; ++i) {
      int64_t f = first + i;
      bool have = f >= oldest && f < total_;
      for (int c = 0; c < ch; ++c) {
        int s = have ? ring_[size_t((f % ring_frames_) * ch + c)] : 0;
        long v = gain == 1.0 ? s : std::lround(s * gain);
        v = std::clamp(v, -32768L, 32767L);
        out[size_t(i) * ch + c] = int16_t(v);
        peak = std::max(peak, int(std::labs(v)));
      }
    }
    level_ = std::min(1.0, peak / 32767.0);
    return noErr;
  }
  double level() const override { return level_; }

 private:
  // The ranges the device offers, for the rate and channels it starts from.
  void probe() {
    snd_pcm_t* p = nullptr;
    int r = snd_pcm_open(&p, pcm_name_hw().c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (r < 0) {
      why_ = std::string("cannot open: ") + snd_strerror(r);
      device_log(name_ + " is unavailable: " + snd_strerror(r));
      return;
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    const Format* f = snd_pcm_hw_params_any(p, hw) >= 0 ? first_format(p, hw) : nullptr;
    if (f && snd_pcm_hw_params_set_format(p, hw, f->alsa) == 0) {
      encoding_ = f->encoding;
      unsigned lo = 0, hi = 0, clo = 0, chi = 0;
      int dir = 0;
      snd_pcm_hw_params_get_rate_min(hw, &lo, &dir);
      snd_pcm_hw_params_get_rate_max(hw, &hi, &dir);
      snd_pcm_hw_params_get_channels_min(hw, &clo);
      snd_pcm_hw_params_get_channels_max(hw, &chi);
      min_rate_ = int(lo), max_rate_ = int(hi), min_ch_ = int(clo), max_ch_ = int(chi);
      // 48 kHz stereo where it can, as most devices run.
      rate_ = std::clamp(48000, min_rate_, std::max(min_rate_, max_rate_));
      channels_ = std::clamp(2, std::max(1, min_ch_), std::max(1, max_ch_));
    } else {
      why_ = "no sample format it can take (S16_LE, S32_LE, S24_LE, S24_3LE or FLOAT_LE)";
      device_log(name_ + " is unavailable: " + why_);
    }
    snd_pcm_close(p);
  }
  std::string pcm_name_hw() const { return "hw:" + std::to_string(card_) + "," + std::to_string(device_); }

  // Two channels where the card has them, whatever the first run asked: a grabber
  // that joins later may record stereo, and a mono channel mixes them.
  OSErr open_pcm(int rate, double longest_read_s) {
    int r = snd_pcm_open(&pcm_, pcm_name_hw().c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (r < 0) {
      pcm_ = nullptr;
      device_log(name_ + ": cannot open: " + snd_strerror(r));
      return r == -EBUSY ? OSErr(deviceCantMeetRequest) : r == -ENODEV ? OSErr(noDeviceForChannel) : OSErr(ioErr);
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned want = unsigned(std::max(8000, rate)), ch = 2;
    unsigned buffer_us = 500000, period_us = 20000;
    int dir = 0;
    const char* step = "hw_params_any";
    const Format* f = nullptr;
    // The format is chosen again now: what a card offers may have changed since it was
    // listed (a loopback takes the format its playing side set).
    if ((r = snd_pcm_hw_params_any(pcm_, hw)) >= 0 &&
        (step = "access", r = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) >= 0 &&
        (step = "format", f = first_format(pcm_, hw), r = f ? 0 : -EINVAL) >= 0 &&
        (r = snd_pcm_hw_params_set_format(pcm_, hw, f->alsa)) >= 0 &&
        (step = "channels", r = snd_pcm_hw_params_set_channels_near(pcm_, hw, &ch)) >= 0 &&
        (step = "rate", r = snd_pcm_hw_params_set_rate_near(pcm_, hw, &want, &dir)) >= 0 &&
        (step = "buffer", r = snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer_us, &dir)) >= 0 &&
        (step = "period", r = snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period_us, &dir)) >= 0 &&
        (step = "hw_params", r = snd_pcm_hw_params(pcm_, hw)) >= 0 && (step = "prepare", r = snd_pcm_prepare(pcm_)) >= 0 &&
        (step = "start", r = snd_pcm_start(pcm_)) >= 0) {
      rate_ = int(want);
      channels_ = int(ch);
      encoding_ = f->encoding;
      sample_bytes_ = pcm::bytes_per_sample(encoding_);
      total_ = 0;
      ring_.clear();
      keep_frames(longest_read_s);
      chunk_.resize(size_t(kChunkFrames) * size_t(channels_ * sample_bytes_));
      device_log(name_ + ": " + pcm::name_of(encoding_) + ", " + std::to_string(channels_) + " channels at " +
                 std::to_string(rate_) + " Hz");
      drained_us_ = int64_t(now_us());  // capture began: the count is 0 from here
      drained_total_ = 0;
      error_ = noErr;
      return noErr;
    }
    device_log(name_ + ": " + step + " refused: " + snd_strerror(r));
    close_pcm();
    return r == -EBUSY ? OSErr(deviceCantMeetRequest) : OSErr(paramErr);
  }
  // A ring that holds the longest read and a second more, at least kRingSeconds; one
  // made larger for a run that joins keeps the frames it held.
  void keep_frames(double longest_read_s) {
    const double ring_s = std::max<double>(kRingSeconds, longest_read_s + 1);
    const int64_t frames = std::max<int64_t>(kChunkFrames, std::llround(rate_ * ring_s));
    if (!ring_.empty() && frames <= ring_frames_) return;
    std::vector<int16_t> ring(size_t(frames * channels_), 0);
    if (!ring_.empty())
      for (int64_t f = std::max<int64_t>(0, total_ - ring_frames_); f < total_; ++f)
        std::copy_n(&ring_[size_t((f % ring_frames_) * channels_)], channels_, &ring[size_t((f % frames) * channels_)]);
    ring_.swap(ring);
    ring_frames_ = frames;
  }
  void close_pcm() {
    if (pcm_) snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

  // Everything captured since the last call, without waiting.
  void drain() {
    if (error_) return;
    for (int guard = 0; guard < 64; ++guard) {
      snd_pcm_sframes_t n = snd_pcm_readi(pcm_, chunk_.data(), kChunkFrames);
      if (n == -EAGAIN || n == 0) return;
      if (n == -EPIPE) {  // overrun: what came meanwhile is lost
        ++counters().sound_overruns;
        device_log(name_ + ": overrun, capture restarted");
        fill_gap();
        if (snd_pcm_prepare(pcm_) < 0 || snd_pcm_start(pcm_) < 0) error_ = ioErr;
        continue;
      }
      if (n < 0) {
        if (n == -ESTRPIPE && snd_pcm_resume(pcm_) == 0) continue;
        if (n == -ENODEV)
          device_lost(name_, name_ + " went away: " + snd_strerror(int(n)));
        else
          device_log(name_ + ": capture failed: " + snd_strerror(int(n)));
        error_ = n == -ENODEV ? OSErr(noDeviceForChannel) : OSErr(ioErr);
        return;
      }
      // Into the ring in at most two pieces, where it wraps.
      const size_t frame_bytes = size_t(channels_ * sample_bytes_);
      for (int64_t done = 0; done < n;) {
        const int64_t at = total_ % ring_frames_, piece = std::min<int64_t>(n - done, ring_frames_ - at);
        pcm::to_s16(encoding_, chunk_.data() + size_t(done) * frame_bytes, size_t(piece * channels_),
                    &ring_[size_t(at * channels_)]);
        done += piece;
        total_ += piece;
      }
      drained_us_ = int64_t(now_us());
      drained_total_ = total_;
    }
  }

  // The frames an overrun lost are silence, as long as the time they took, so that the
  // frames after it keep their place on the clock (and beside the picture).
  void fill_gap() {
    if (drained_us_ < 0) return;
    int64_t expected = drained_total_ + (int64_t(now_us()) - drained_us_) * rate_ / 1000000;
    if (expected <= total_) return;
    for (int64_t f = std::max(total_, expected - ring_frames_); f < expected; ++f)
      std::fill_n(&ring_[size_t((f % ring_frames_) * channels_)], channels_, int16_t(0));
    total_ = expected;
  }

  std::string name_, pcm_name_, why_;
  int card_, device_;
  int min_rate_ = 8000, max_rate_ = 48000, min_ch_ = 1, max_ch_ = 2;
  int rate_ = 48000, channels_ = 2;
  snd_pcm_t* pcm_ = nullptr;
  int users_ = 0;
  pcm::Encoding encoding_ = pcm::Encoding::S16;
  int sample_bytes_ = 2;
  std::vector<int16_t> ring_;
  std::vector<uint8_t> chunk_;  // as the card gives it
  int64_t ring_frames_ = 1, total_ = 0;
  int64_t drained_us_ = -1, drained_total_ = 0;  // when frames last came, and the count then
  OSErr error_ = noErr;
  double level_ = 0;
};

// Capture devices of every card, in card and device order.
std::vector<std::shared_ptr<SoundSource>> scan(const std::vector<std::shared_ptr<SoundSource>>& known) {
  std::vector<std::shared_ptr<SoundSource>> out;
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, ("hw:" + std::to_string(card)).c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* info;
    snd_ctl_card_info_alloca(&info);
    std::string id = snd_ctl_card_info(ctl, info) == 0 ? snd_ctl_card_info_get_id(info) : std::to_string(card);
    int dev = -1;
    while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
      snd_pcm_info_t* pi;
      snd_pcm_info_alloca(&pi);
      snd_pcm_info_set_device(pi, unsigned(dev));
      snd_pcm_info_set_subdevice(pi, 0);
      snd_pcm_info_set_stream(pi, SND_PCM_STREAM_CAPTURE);
      if (snd_ctl_pcm_info(ctl, pi) < 0) continue;  // no capture on this device
      std::shared_ptr<SoundSource> keep;
      for (auto& k : known)
        if (auto* a = dynamic_cast<AlsaInput*>(k.get()); a && a->same(card, dev) && a->available()) keep = k;
      if (!keep)
        keep = std::make_shared<AlsaInput>("hw:CARD=" + id + ",DEV=" + std::to_string(dev), snd_pcm_info_get_name(pi),
                                           card, dev);
      out.push_back(keep);
    }
    snd_ctl_close(ctl);
  }
  return out;
}

[[maybe_unused]] const bool registered = register_sound_backend("alsa", scan);

}  // namespace
}  // namespace capvox::platform::capture
