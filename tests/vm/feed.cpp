// vm_feed: plays a camera into v4l2loopback's output side, as a webcam's driver would
// hand frames out, with the time stamps a given driver leaves:
//   vm_feed DEVICE WIDTH HEIGHT FPS STAMPS [--no-huffman] [--frames N] [--save DIR]
//           [--buffers N]
// STAMPS: "kernel" (none given: the loopback stamps them), "zero" (next to nothing),
// "repeat" (the first one again and again), "jump" (ten seconds further each frame).
// Frames are MJPEG, eight different pictures of moving bars in turn; --no-huffman
// leaves out their Huffman tables, as many webcams do. --save writes each distinct
// frame as DIR/feed-K.jpg. --buffers asks for N buffers (2 by default), written in
// turn: the loopback shares them with its readers, so a reader that holds a frame
// longer than the ring lasts sees it overwritten. Frames it falls behind on are
// dropped, as a camera's are. Runs until killed, or N frames.
// --number puts each frame's number in a comment segment ("capvox-feed N") after its
// SOI, so that a movie's samples tell which fed frames they are. --flash S makes every
// frame that begins a period of S seconds white, and --beep PCM plays a 1 kHz beep of
// 100 ms into the ALSA device PCM at each of them, both on CLOCK_MONOTONIC: the sound's
// samples are placed by the device's delay when they are written.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "vm_feed: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Moving vertical bars over a gradient; picture k of a run.
std::vector<unsigned char> picture(int w, int h, int k) {
  std::vector<unsigned char> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(size_t(y) * w + x) * 3];
      int bar = ((x + k * w / 16) / (w / 8 > 0 ? w / 8 : 1)) % 8;
      p[0] = (bar & 1) ? 230 : (unsigned char)(x * 255 / w);
      p[1] = (bar & 2) ? 230 : (unsigned char)(y * 255 / h);
      p[2] = (bar & 4) ? 230 : 40;
    }
  return rgb;
}

// The JPEG without its DHT segments: decoders then use the standard tables, which is
// what the encoder used in the first place.
std::vector<unsigned char> without_huffman(const std::vector<unsigned char>& j) {
  std::vector<unsigned char> out(j.begin(), j.begin() + 2);
  size_t i = 2;
  while (i + 4 <= j.size() && j[i] == 0xFF) {
    unsigned marker = j[i + 1];
    size_t len = size_t(j[i + 2]) << 8 | j[i + 3];
    if (marker == 0xDA) break;  // the scan: the rest as it is
    if (marker != 0xC4) out.insert(out.end(), j.begin() + long(i), j.begin() + long(i + 2 + len));
    i += 2 + len;
  }
  out.insert(out.end(), j.begin() + long(i), j.end());
  return out;
}

int64_t mono_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Beeps at `start_us` + k * `every_us` (k from 1) into the device until `stop`.
void beep(const std::string& device, const std::atomic<int64_t>& start_us, int64_t every_us,
          const std::atomic<bool>& stop) {
  snd_pcm_t* pcm = nullptr;
  const unsigned rate = 48000;
  if (snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0) < 0 ||
      snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, rate, 0, 60000) < 0) {
    std::fprintf(stderr, "vm_feed: cannot play into %s\n", device.c_str());
    return;
  }
  std::vector<int16_t> buf(2 * 240);
  // When the stream's frame 0 plays: each reading of the delay says so, late by as much
  // as the device's position lags (it moves in ticks of its timer), and now and then one
  // is a period out. A tenth of each second's readings are earlier than the origin the
  // next second takes: sample n then plays at origin + n periods, every beep placed
  // alike, and a device off its rate is followed. Until a second has been read, each
  // write is placed by the delay alone.
  std::vector<double> readings;
  double origin = 0;
  int64_t written = 0, second = -1;
  bool known = false;
  while (!stop) {
    // Not yet running (at the start, after an underrun), what is written waits for the
    // buffer to fill: the delay counts it.
    snd_pcm_sframes_t delay = 0;
    const bool running = snd_pcm_delay(pcm, &delay) == 0 && snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING;
    const int64_t now = mono_us();
    if (running) {
      if (now / 1000000 != second) {
        if (readings.size() >= 20) {
          std::nth_element(readings.begin(), readings.begin() + long(readings.size() / 10), readings.end());
          origin = readings[readings.size() / 10];
          known = true;
        }
        readings.clear();
        second = now / 1000000;
      }
      readings.push_back(double(now) + (double(delay) - double(written)) * 1e6 / rate);
    }
    const double at = known ? origin + double(written) * 1e6 / rate : double(now) + double(delay) * 1e6 / rate;
    for (size_t i = 0; i < 240; ++i) {
      const int64_t t = std::llround(at + double(i) * 1e6 / rate) - start_us - every_us;
      const bool on = t >= 0 && t % every_us < 100000;
      const int16_t v = on ? int16_t(std::lround(16000 * std::sin(2 * M_PI * 1000 * double(t) / 1e6))) : 0;
      buf[2 * i] = buf[2 * i + 1] = v;
    }
    if (snd_pcm_writei(pcm, buf.data(), 240) < 0) {
      snd_pcm_prepare(pcm);  // an underrun: the stream starts again
      written = 0, known = false, second = -1;
      readings.clear();
    } else {
      written += 240;
    }
  }
  snd_pcm_close(pcm);
}

// The JPEG with a comment segment saying its number right after its SOI.
void numbered(const std::vector<unsigned char>& j, long n, std::vector<unsigned char>* out) {
  const std::string text = "capvox-feed " + std::to_string(n);
  out->assign(j.begin(), j.begin() + 2);
  const size_t len = text.size() + 2;
  out->insert(out->end(), {0xFF, 0xFE, (unsigned char)(len >> 8), (unsigned char)len});
  out->insert(out->end(), text.begin(), text.end());
  out->insert(out->end(), j.begin() + 2, j.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: vm_feed DEVICE WIDTH HEIGHT FPS kernel|zero|repeat|jump [--no-huffman] [--frames N] [--save DIR] [--buffers N] [--number] [--flash S [--beep PCM]]\n");
    return 2;
  }
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), fps = std::atoi(argv[4]);
  const std::string stamps = argv[5];
  bool huffman = true;
  long frames = -1;
  unsigned buffers = 2;
  std::string save, beep_device;
  bool number = false;
  double flash_s = 0;
  for (int i = 6; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-huffman") huffman = false;
    else if (a == "--number") number = true;
    else if (a == "--flash" && i + 1 < argc) flash_s = std::atof(argv[++i]);
    else if (a == "--beep" && i + 1 < argc) beep_device = argv[++i];
    else if (a == "--frames" && i + 1 < argc) frames = std::atol(argv[++i]);
    else if (a == "--save" && i + 1 < argc) save = argv[++i];
    else if (a == "--buffers" && i + 1 < argc) buffers = unsigned(std::atoi(argv[++i]));
    else return std::fprintf(stderr, "vm_feed: unknown argument %s\n", a.c_str()), 2;
  }
  if (w <= 0 || h <= 0 || fps <= 0) return std::fprintf(stderr, "vm_feed: bad size or rate\n"), 2;

  std::vector<std::vector<unsigned char>> jpegs;
  tjhandle tj = tjInitCompress();
  for (int k = 0; k < 8; ++k) {
    auto rgb = picture(w, h, k);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &jpeg, &size, TJSAMP_422, 85, 0) != 0)
      return std::fprintf(stderr, "vm_feed: %s\n", tjGetErrorStr()), 1;
    std::vector<unsigned char> j(jpeg, jpeg + size);
    tjFree(jpeg);
    jpegs.push_back(huffman ? j : without_huffman(j));
    if (!save.empty()) {
      std::string path = save + "/feed-" + std::to_string(k) + ".jpg";
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(jpegs.back().data(), 1, jpegs.back().size(), f);
        std::fclose(f);
      }
    }
  }
  std::vector<unsigned char> white;
  if (flash_s > 0) {
    std::vector<unsigned char> rgb(size_t(w) * h * 3, 255);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &jpeg, &size, TJSAMP_422, 85, 0) != 0)
      return std::fprintf(stderr, "vm_feed: %s\n", tjGetErrorStr()), 1;
    white.assign(jpeg, jpeg + size);
    tjFree(jpeg);
  }
  tjDestroy(tj);
  size_t biggest = white.size() + 64;
  for (auto& j : jpegs) biggest = std::max(biggest, j.size());

  int fd = open(argv[1], O_RDWR);
  if (fd < 0) return fail(argv[1]);
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  f.fmt.pix.width = unsigned(w);
  f.fmt.pix.height = unsigned(h);
  f.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
  f.fmt.pix.field = V4L2_FIELD_NONE;
  f.fmt.pix.sizeimage = unsigned(biggest);
  if (ioctl(fd, VIDIOC_S_FMT, &f) < 0) return fail("VIDIOC_S_FMT");
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  parm.parm.output.timeperframe = {1, unsigned(fps)};
  ioctl(fd, VIDIOC_S_PARM, &parm);  // what the capture side reports as its rate
  v4l2_requestbuffers req{};
  req.count = buffers;
  req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  req.memory = V4L2_MEMORY_MMAP;
  if (ioctl(fd, VIDIOC_REQBUFS, &req) < 0) return fail("VIDIOC_REQBUFS");
  std::vector<void*> mem(req.count);
  timeval first{};
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  // Frame n is due n periods after this; moved on by the periods a stalled guest missed.
  std::atomic<int64_t> start_us{int64_t(next.tv_sec) * 1000000 + next.tv_nsec / 1000};
  // Flashes from the second period on, each at the frame that begins its period.
  const long flash_every = flash_s > 0 ? std::max(1L, std::lround(flash_s * fps)) : 0;
  std::atomic<bool> stop{false};
  std::thread beeper;
  if (!beep_device.empty() && flash_every > 0)
    beeper = std::thread(beep, beep_device, std::cref(start_us), flash_every * 1000000 / fps, std::cref(stop));
  std::vector<unsigned char> frame;
  bool on = false;
  for (long n = 0; frames < 0 || n < frames; ++n) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    b.memory = V4L2_MEMORY_MMAP;
    if (n < long(req.count)) {
      b.index = unsigned(n);
      if (ioctl(fd, VIDIOC_QUERYBUF, &b) < 0) return fail("VIDIOC_QUERYBUF");
      if (b.length < biggest) return std::fprintf(stderr, "vm_feed: buffers too small\n"), 1;
      mem[b.index] = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
      if (mem[b.index] == MAP_FAILED) return fail("mmap");
    } else {
      // In turn, the oldest next. The loopback's VIDIOC_DQBUF would hand back the buffer
      // written last, which is the one a reader takes next: it would be rewritten while
      // being read. The loopback takes a buffer queued again without it.
      b.index = unsigned(n % long(req.count));
    }
    const bool flash = flash_every > 0 && n > 0 && n % flash_every == 0;
    const auto& picked = flash ? white : jpegs[size_t(n) % jpegs.size()];
    if (number) numbered(picked, n, &frame);
    const auto& j = number ? frame : picked;
    std::memcpy(mem[b.index], j.data(), j.size());
    b.bytesused = unsigned(j.size());
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timeval t{now.tv_sec, now.tv_nsec / 1000};
    if (n == 0) first = t;
    if (stamps == "kernel") b.timestamp = {0, 0};
    else if (stamps == "zero") b.timestamp = {0, 1};
    else if (stamps == "repeat") b.timestamp = first;
    else if (stamps == "jump") b.timestamp = {first.tv_sec + 10 * n, first.tv_usec};
    else return std::fprintf(stderr, "vm_feed: unknown stamps %s\n", stamps.c_str()), 2;
    if (ioctl(fd, VIDIOC_QBUF, &b) < 0) return fail("VIDIOC_QBUF");
    if (!on && n + 1 >= long(req.count)) {
      int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      if (ioctl(fd, VIDIOC_STREAMON, &type) < 0) return fail("VIDIOC_STREAMON");
      on = true;
    }
    // Frame n + 1 at its place on the feed's clock, exactly n + 1 periods in. Fallen
    // behind (a stalled guest), the feed goes on from now, as a camera whose frames
    // were missed: it does not hand them out in a burst, which would go round the whole
    // ring at once and overwrite the frame a reader is still taking.
    const int64_t period = 1000000 / fps;
    int64_t due = start_us + (n + 1) * period;
    if (const int64_t late = mono_us() - due; late > 0) start_us += (late / period + 1) * period, due = start_us + (n + 1) * period;
    next = {time_t(due / 1000000), long(due % 1000000) * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  stop = true;
  if (beeper.joinable()) beeper.join();
  return 0;
}
