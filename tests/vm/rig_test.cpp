// Real devices, run inside the rig's virtual machine (tests/vm/run_in_rig.sh): the
// kernel's virtual camera (vivid) and loopback sound card (snd-aloop), and an MJPEG
// camera made with v4l2loopback. Each suite needs its own boot: the last vivid test
// pulls the camera out.
#include "rig.h"

#include <platform/movies.h>
#include <platform/settings.h>

#include <alsa/asoundlib.h>
#include <turbojpeg.h>
#include <capvox/host.h>
#include <gd.h>

#include "platform/src/capture/devices/v4l2.h"

#include <fcntl.h>
#include <iconv.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace v4l2 = capvox::platform::capture::v4l2;
using capvox::host::Object;
using capvox::host::Runtime;
using namespace rig;

using Vivid = Rig;

TEST_F(Vivid, ListedWithItsInputsAheadOfTheSyntheticCamera) {
  auto list = pt::video_device_info();
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0].name, "vivid");
  EXPECT_EQ(list[0].flags, 0);
  EXPECT_EQ(list[0].inputs, (std::vector<std::string>{"Webcam 0", "TV 0", "S-Video 0", "HDMI 0"}));
  // Until a run asks for a size, the one the device is set to.
  int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(ioctl(fd, VIDIOC_G_FMT, &f), 0);
  close(fd);
  EXPECT_EQ(list[0].width, int(f.fmt.pix.width));
  EXPECT_EQ(list[0].height, int(f.fmt.pix.height));
  EXPECT_EQ(list.back().name, "Capvox Test Camera");

  std::string out;
  ASSERT_EQ(Tool("--list-devices", &out), 0) << out;
  EXPECT_NE(out.find("  * vivid\n      * 0 Webcam 0\n        1 TV 0\n        2 S-Video 0\n        3 HDMI 0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    Capvox Test Camera\n"), std::string::npos) << out;
}

TEST_F(Vivid, BrightnessReadsBackThroughTheHostAndLandsOnTheDeviceScaled) {
  live_kept["gworld"] += 1;  // the plug-in's shared port, kept for the process
  live_kept["cfobject"] += 1;
  Runtime rt;
  ASSERT_TRUE(rt.load()) << rt.error();
  {
    Object g = rt.make("CapvoxKTZ");
    rt.call(g, "InitGrabber");
    rt.call(g, "InitVideo");
    ASSERT_EQ(std::get<int32_t>(rt.get(g, "LastError")), 0);
    int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    struct Case {
      const char* property;
      uint32_t cid;
      int32_t level;
    } cases[] = {{"VideoBrightness", V4L2_CID_BRIGHTNESS, 40000},
                 {"VideoContrast", V4L2_CID_CONTRAST, 1000},
                 {"VideoHue", V4L2_CID_HUE, 65535}};
    for (auto& c : cases) {
      SCOPED_TRACE(c.property);
      v4l2_queryctrl q{};
      q.id = c.cid;
      ASSERT_EQ(ioctl(fd, VIDIOC_QUERYCTRL, &q), 0);
      rt.set(g, c.property, c.level);
      EXPECT_EQ(std::get<int32_t>(rt.get(g, "LastError")), 0);
      EXPECT_EQ(std::get<int32_t>(rt.get(g, c.property)), c.level);
      EXPECT_EQ(Control(fd, c.cid), v4l2::value_of(uint16_t(c.level), q.minimum, q.maximum, q.step));
    }
    EXPECT_EQ(std::get<int32_t>(rt.get(g, "VideoDefaultBrightness")), v4l2::level_of(128, 0, 255));
    // A value set behind the host's back reads as the nearest level.
    v4l2_control set{V4L2_CID_BRIGHTNESS, 51};
    ASSERT_EQ(ioctl(fd, VIDIOC_S_CTRL, &set), 0);
    EXPECT_EQ(std::get<int32_t>(rt.get(g, "VideoBrightness")), v4l2::level_of(51, 0, 255));
    // vivid has no sharpness: the digitizer's error for it, and nothing set.
    rt.set(g, "VideoSharpness", 1234);
    EXPECT_EQ(std::get<int32_t>(rt.get(g, "LastError")), digiUnimpErr);
    EXPECT_EQ(std::get<int32_t>(rt.get(g, "VideoSharpness")), 0);
    EXPECT_EQ(std::get<int32_t>(rt.get(g, "LastError")), digiUnimpErr);
    close(fd);
    rt.call(g, "Close");
  }
  DefaultControls();
}

TEST_F(Vivid, TwoInputsGiveSnapshotsThatDiffer) {
  std::string out;
  ASSERT_EQ(Tool("--input 0 --frames 3 --size 160x120 --snapshot /out/input0.png", &out), 0) << out;
  // The TV input tuned between channels shows noise.
  int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  v4l2_frequency fq{};
  fq.tuner = 0;
  fq.type = V4L2_TUNER_ANALOG_TV;
  ASSERT_EQ(ioctl(fd, VIDIOC_G_FREQUENCY, &fq), 0);
  fq.frequency += 16 * 3;  // 3 MHz off
  ASSERT_EQ(ioctl(fd, VIDIOC_S_FREQUENCY, &fq), 0);
  close(fd);
  ASSERT_EQ(Tool("--input 1 --frames 3 --size 160x120 --snapshot /out/input1.png", &out), 0) << out;
  gdImagePtr img[2] = {};
  for (int i = 0; i < 2; ++i)
    if (FILE* f = std::fopen(("/out/input" + std::to_string(i) + ".png").c_str(), "rb")) {
      img[i] = gdImageCreateFromPng(f);
      std::fclose(f);
    }
  ASSERT_TRUE(img[0] && img[1]);
  // The webcam input shows colour bars, the untuned TV input noise.
  double diff = 0;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) {
      int a = gdImageGetTrueColorPixel(img[0], x, y), b = gdImageGetTrueColorPixel(img[1], x, y);
      for (int sh = 0; sh < 24; sh += 8) diff += std::abs(((a >> sh) & 255) - ((b >> sh) & 255));
    }
  diff /= 160.0 * 120 * 3;
  EXPECT_GT(diff, 20.0);
  gdImageDestroy(img[0]);
  gdImageDestroy(img[1]);
  // The driver keeps its input: the webcam again for the tests after.
  fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
  int webcam = 0;
  EXPECT_EQ(ioctl(fd, VIDIOC_S_INPUT, &webcam), 0);
  close(fd);
}

TEST_F(Vivid, TheChannelsRateReachesTheDevice) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  ASSERT_EQ(SGSetFrameRate(v, 5 << 16), noErr);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(ioctl(fd, VIDIOC_G_PARM, &p), 0);
  close(fd);
  EXPECT_EQ(double(p.parm.capture.timeperframe.denominator) / p.parm.capture.timeperframe.numerator, 5.0);
  IdleFor(s, 1200);
  ASSERT_GE(col.got.size(), 4u);
  // 1/5 s apart in a time scale of 600, give or take the emulated machine's jitter.
  double apart = double(col.got.back().time - col.got[1].time) / double(col.got.size() - 2);
  EXPECT_NEAR(apart, 120.0, 25.0);
  EXPECT_EQ(CloseComponent(s), noErr);
}

TEST_F(Vivid, FramesComeLiveAtTheirCaptureTimesAsYuvsOrConverted) {
  struct Case {
    OSType compressor;
    bool through;
  } cases[] = {{FourCC("yuvs"), true}, {FourCC("jpeg"), false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.compressor);
    const auto before = pt::capture_counters();
    SeqGrabComponent s = OpenGrabber();
    SGChannel v = NewChannel(s, VideoMediaType);
    ASSERT_EQ(SGSetVideoCompressorType(v, c.compressor), noErr);
    Rect bounds{0, 0, 480, 640};
    ASSERT_EQ(SGSetChannelBounds(v, &bounds), noErr);
    ASSERT_EQ(SGSetFrameRate(v, 0), noErr);
    Collector col;
    Arm(s, col);
    ASSERT_EQ(SGStartRecord(s), noErr);
    auto idles = IdleFor(s, 1500);
    EXPECT_EQ(std::count(idles.begin(), idles.end(), OSErr(noErr)), long(idles.size()));
    ASSERT_GE(col.got.size(), 5u);
    for (size_t i = 1; i < col.got.size(); ++i) {
      EXPECT_GT(col.got[i].time, col.got[i - 1].time);
      EXPECT_LT(col.got[i].time - col.got[i - 1].time, 600);  // under a second apart
    }
    const auto after = pt::capture_counters();
    EXPECT_EQ(after.frames_passed_through - before.frames_passed_through, c.through ? int64_t(col.got.size()) : 0);
    if (c.through) {
      EXPECT_EQ(col.got[0].data.size(), 640u * 480 * 2);
    }
    GWorldPtr g = NewGWorld(640, 480);
    EXPECT_EQ(Decode(Description(v), col.got.back().data, g), noErr);
    EXPECT_EQ(CloseComponent(s), noErr);
  }
}

// The camera's modes listed, and the smallest that covers the size asked for taken, at
// the rate of a new channel: the camera's own.
TEST_F(Vivid, ModesListedAndChosenForTheSizeAskedFor) {
  std::string out;
  ASSERT_EQ(Tool("--list-formats", &out), 0) << out;
  for (const char* line : {"\t[0]: 'YUYV' (YUYV 4:2:2)\n\t\tSize: Discrete 320x180\n", "\t\tSize: Discrete 1920x1080\n",
                           "\t\t\tInterval: Discrete 0.040s (25.000 fps)\n", "'NV12'", "'GREY'", "'RGB3'"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  struct Case {
    const char* size;
    const char* mode;
  } cases[] = {{"320x240", "YUYV 640x360 at 25 fps"},  // 320x180 does not cover it
               {"640x480", "YUYV 640x480 at 25 fps"},
               {"1280x720", "YUYV 1280x720 at 12.5 fps"},  // as fast as it goes there
               {"1920x1080", "YUYV 1920x1080 at 5 fps"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(Tool(std::string("--size ") + c.size + " --frames 2 --snapshot /out/mode.png -y", &out), 0) << out;
    EXPECT_NE(out.find(std::string("vivid, input 0: ") + c.mode + "\n"), std::string::npos) << out;
  }
}

// Last: it pulls the camera out.
TEST_F(Vivid, BusyThenUnpluggedEndsDeliveryWithAnError) {
  // Another program streams from the camera: starting is refused, and says why.
  int other = open("/dev/video0", O_RDWR | O_NONBLOCK);
  ASSERT_GE(other, 0);
  v4l2_requestbuffers req{};
  req.count = 2;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(ioctl(other, VIDIOC_REQBUFS, &req), 0);
  SeqGrabComponent s = OpenGrabber();
  NewChannel(s, VideoMediaType);
  Collector col;
  Arm(s, col);
  EXPECT_EQ(SGStartRecord(s), deviceCantMeetRequest);
  bool said = false;
  for (auto& m : pt::device_messages()) said = said || m.find("another program streams") != std::string::npos;
  EXPECT_TRUE(said);
  req.count = 0;
  ioctl(other, VIDIOC_REQBUFS, &req);

  ASSERT_EQ(SGStartRecord(s), noErr);
  IdleFor(s, 500);
  ASSERT_FALSE(col.got.empty());
  // vivid's error injection: a button control named "Disconnect".
  v4l2_queryctrl q{};
  q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  uint32_t disconnect = 0;
  while (ioctl(other, VIDIOC_QUERYCTRL, &q) == 0) {
    if (std::string(reinterpret_cast<char*>(q.name)) == "Disconnect") disconnect = q.id;
    q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
  }
  ASSERT_NE(disconnect, 0u);
  v4l2_control press{disconnect, 1};
  ASSERT_EQ(ioctl(other, VIDIOC_S_CTRL, &press), 0);
  close(other);
  size_t had = col.got.size();
  auto idles = IdleFor(s, 300);
  // The loss ends the run: one idle answers it, and nothing runs after.
  EXPECT_EQ(std::count(idles.begin(), idles.end(), OSErr(noDeviceForChannel)), 1);
  EXPECT_EQ(idles.back(), noErr);
  EXPECT_LE(col.got.size(), had + 4);  // at most what was queued already
  EXPECT_EQ(pt::lost_devices(), std::vector<std::string>{"vivid"});
  EXPECT_EQ(SGStop(s), noErr);
  EXPECT_EQ(SGStartRecord(s), noDeviceForChannel);
  EXPECT_EQ(CloseComponent(s), noErr);
  // The next list has it no longer (or as unavailable).
  pt::refresh_real_devices();
  auto list = pt::video_device_info();
  EXPECT_TRUE(list[0].name != "vivid" || (list[0].flags & 1));
}

// Plays a sine into the loopback's playback side (hw:Loopback,0,0) until stopped, so
// that its capture side (hw:Loopback,1,0) hears it. Once the playing side is set up, its
// format, rate and channels are the only ones the capture side offers, as a card that
// has only those. With `swing_ms`, the level drops to a tenth and back every so often.
class Tone {
 public:
  // The second channel at `right` times the first's level.
  Tone(double hz, double level, unsigned rate = 48000, snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE,
       int swing_ms = 0, double right = 1) {
    if (snd_pcm_open(&pcm_, "hw:Loopback,0,0", SND_PCM_STREAM_PLAYBACK, 0) < 0 ||
        snd_pcm_set_params(pcm_, format, SND_PCM_ACCESS_RW_INTERLEAVED, 2, rate, 0, 200000) < 0) {
      if (pcm_) snd_pcm_close(pcm_);
      pcm_ = nullptr;
      return;
    }
    thread_ = std::thread([this, hz, level, rate, format, swing_ms, right] {
      const int bytes = snd_pcm_format_physical_width(format) / 8;
      std::vector<uint8_t> buf(size_t(2 * 480 * bytes));
      int64_t n = 0;
      while (!stop_) {
        for (size_t i = 0; i < 480; ++i, ++n) {
          const bool low = swing_ms > 0 && n * 1000 / rate / swing_ms % 2 == 1;
          const double x = (low ? level / 10 : level) * std::sin(2 * M_PI * hz * double(n) / rate);
          for (size_t c = 0; c < 2; ++c) Put(format, c ? x * right : x, &buf[(2 * i + c) * size_t(bytes)]);
        }
        if (snd_pcm_writei(pcm_, buf.data(), 480) < 0) snd_pcm_prepare(pcm_);
      }
    });
  }
  ~Tone() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pcm_) snd_pcm_close(pcm_);
  }
  bool ok() const { return pcm_ != nullptr; }

 private:
  static void Put(snd_pcm_format_t format, double x, uint8_t* out) {
    auto le = [out](int64_t v, int bytes) {
      for (int b = 0; b < bytes; ++b) out[b] = uint8_t(uint64_t(v) >> (8 * b));
    };
    switch (format) {
      case SND_PCM_FORMAT_S32_LE: return le(std::llround(x * 2147483647.0), 4);
      case SND_PCM_FORMAT_S24_LE: return le(std::llround(x * 8388607.0) & 0xFFFFFF, 4);
      case SND_PCM_FORMAT_S24_3LE: return le(std::llround(x * 8388607.0), 3);
      case SND_PCM_FORMAT_FLOAT_LE: {
        float f = float(x);
        std::memcpy(out, &f, 4);
        return;
      }
      default: return le(std::lround(x * 32767), 2);
    }
  }
  snd_pcm_t* pcm_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using Loopback = Rig;

TEST_F(Loopback, CaptureDevicesListedByTheirAlsaNames) {
  auto list = pt::sound_device_info();
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0].name, "hw:CARD=Loopback,DEV=0");
  EXPECT_EQ(list[1].name, "hw:CARD=Loopback,DEV=1");
  EXPECT_EQ(list[1].inputs, std::vector<std::string>{"Loopback PCM"});
  EXPECT_EQ(list[1].flags, 0);
  EXPECT_EQ(list.back().name, "Capvox Test Microphone");
  std::string out;
  ASSERT_EQ(Tool("--list-devices", &out), 0) << out;
  EXPECT_NE(out.find("  * hw:CARD=Loopback,DEV=0\n      * 0 Loopback PCM\n    hw:CARD=Loopback,DEV=1\n"),
            std::string::npos)
      << out;
}

TEST_F(Loopback, TheToneArrivesAtItsRateWithItsLevelAndOverrunsAreRecovered) {
  Tone tone(440, 0.5);
  ASSERT_TRUE(tone.ok());
  ASSERT_TRUE(pt::make_default_sound_device("hw:CARD=Loopback,DEV=1"));
  SeqGrabComponent s = OpenGrabber();
  SGChannel a = NewChannel(s, SoundMediaType);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  auto idles = IdleFor(s, 1500);
  EXPECT_EQ(std::count(idles.begin(), idles.end(), OSErr(noErr)), long(idles.size()));
  TimeScale scale = 0;
  ASSERT_EQ(SGGetChannelTimeScale(a, &scale), noErr);
  EXPECT_EQ(scale, 48000);  // what the playing side runs at
  Handle h = NewHandle(0);
  ASSERT_EQ(SGGetChannelSampleDescription(a, h), noErr);
  SoundDescription d;
  std::memcpy(&d, *h, sizeof d);
  DisposeHandle(h);
  ASSERT_GE(col.got.size(), 5u);
  // The samples as the description says: count zero crossings and the peak of the
  // first channel over the blocks after the first (the tone starts in the first).
  const int frameBytes = d.numChannels * d.sampleSize / 8;
  ASSERT_EQ(d.sampleSize, 16);
  int64_t frames = 0, crossings = 0, peak = 0;
  int prev = 0;
  for (size_t b = 1; b < col.got.size(); ++b) {
    const auto& data = col.got[b].data;
    EXPECT_EQ(col.got[b].time, col.got[b - 1].time + TimeValue(col.got[b - 1].data.size() / frameBytes));
    for (size_t i = 0; i + frameBytes <= data.size(); i += frameBytes, ++frames) {
      int v = d.dataFormat == FourCC("sowt") ? int16_t(data[i] | data[i + 1] << 8) : int16_t(data[i] << 8 | data[i + 1]);
      if ((prev < 0) != (v < 0)) ++crossings;
      prev = v;
      peak = std::max<int64_t>(peak, std::abs(v));
    }
  }
  ASSERT_GT(frames, 24000);
  EXPECT_NEAR(double(crossings) / 2 / (double(frames) / 48000), 440.0, 10.0);
  EXPECT_NEAR(double(peak), 16384, 600);
  EXPECT_NEAR(pt::microphone_level(0), 0.5, 0.03);

  // Three seconds without an idle fill the device's half-second buffer: recovered,
  // counted, and the tone goes on arriving.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  size_t before = col.got.size();
  idles = IdleFor(s, 600);
  EXPECT_GE(pt::capture_counters().sound_overruns, 1);
  EXPECT_EQ(idles.back(), noErr);
  EXPECT_GT(col.got.size(), before + 2);
  EXPECT_EQ(CloseComponent(s), noErr);
}

// Feeds MJPEG frames into v4l2loopback's output side (/dev/video1), one after another,
// each a different JPEG, as a camera's driver would hand them out.
class MjpegFeed {
 public:
  MjpegFeed(int w, int h, int count, const char* device = "/dev/video1") {
    tjhandle tj = tjInitCompress();
    for (int k = 1; k <= count; ++k) {
      std::vector<uint8_t> argb;
      pt::render_test_pattern(0, k, w, h, {}, argb);
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      tjCompress2(tj, argb.data(), w, w * 4, h, TJPF_ARGB, &jpeg, &size, TJSAMP_422, 80, 0);
      jpegs.emplace_back(jpeg, jpeg + size);
      tjFree(jpeg);
    }
    tjDestroy(tj);
    size_t biggest = 0;
    for (auto& j : jpegs) biggest = std::max(biggest, j.size());
    fd_ = open(device, O_RDWR);
    if (fd_ < 0) return;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    f.fmt.pix.width = uint32_t(w);
    f.fmt.pix.height = uint32_t(h);
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    f.fmt.pix.sizeimage = uint32_t(biggest);
    v4l2_requestbuffers req{};
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    req.memory = V4L2_MEMORY_MMAP;
    if (ioctl(fd_, VIDIOC_S_FMT, &f) < 0 || ioctl(fd_, VIDIOC_REQBUFS, &req) < 0) return;
    for (unsigned i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (ioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return;
      void* m = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
      if (m == MAP_FAILED || b.length < biggest) return;
      mem_.push_back(m);
      Fill(b, 0);
      if (ioctl(fd_, VIDIOC_QBUF, &b) < 0) return;
    }
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (ioctl(fd_, VIDIOC_STREAMON, &type) < 0) return;
    ok_ = true;
    thread_ = std::thread([this] {
      for (size_t k = 1; !stop_; ++k) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd_, VIDIOC_DQBUF, &b) < 0) break;
        Fill(b, k % jpegs.size());
        if (ioctl(fd_, VIDIOC_QBUF, &b) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 10 frames a second
      }
    });
  }
  ~MjpegFeed() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // The index of the fed JPEG these bytes are, or -1.
  int Which(const std::vector<uint8_t>& data) const {
    for (size_t i = 0; i < jpegs.size(); ++i)
      if (jpegs[i] == data) return int(i);
    return -1;
  }
  std::vector<std::vector<uint8_t>> jpegs;

 private:
  void Fill(v4l2_buffer& b, size_t k) {
    std::memcpy(mem_[b.index], jpegs[k].data(), jpegs[k].size());
    b.bytesused = uint32_t(jpegs[k].size());
  }
  int fd_ = -1;
  bool ok_ = false;
  std::vector<void*> mem_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using Mjpeg = Rig;

TEST_F(Mjpeg, FramesOfAnMjpegCameraReachTheDataProcedureByteForByte) {
  if (access("/dev/video1", F_OK) != 0) GTEST_SKIP() << "no v4l2loopback device (/dev/video1)";
  MjpegFeed feed(320, 240, 8);
  ASSERT_TRUE(feed.ok());
  // Its capture side shows once something feeds it: the next device list has it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pt::refresh_real_devices();
  auto list = pt::video_device_info();
  auto at = std::find_if(list.begin(), list.end(), [](auto& d) { return d.name == "MJPEG-loop"; });
  ASSERT_NE(at, list.end());
  EXPECT_EQ(at->width, 320);
  ASSERT_TRUE(pt::make_default_video_device("MJPEG-loop"));

  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  Rect bounds{0, 0, 240, 320};
  ASSERT_EQ(SGSetChannelBounds(v, &bounds), noErr);
  ASSERT_EQ(SGSetFrameRate(v, 0), noErr);
  Collector col;
  Arm(s, col);
  const auto before = pt::capture_counters();
  ASSERT_EQ(SGStartRecord(s), noErr);
  IdleFor(s, 2000);
  EXPECT_EQ(CloseComponent(s), noErr);
  ASSERT_GE(col.got.size(), 5u);
  std::set<int> seen;
  for (auto& d : col.got) {
    int k = feed.Which(d.data);
    EXPECT_GE(k, 0) << "a frame of " << d.data.size() << " bytes that was not fed";
    seen.insert(k);
  }
  EXPECT_GE(seen.size(), 4u);
  EXPECT_EQ(pt::capture_counters().frames_passed_through - before.frames_passed_through, int64_t(col.got.size()));
}

using Stamps = Rig;
constexpr double kFeedRate = 20;  // small and slow enough for an emulated machine

// Drivers that leave stamps empty, repeat one or let them jump: frames are timed when
// taken, so rate limiting and FPS work at the tool's defaults and at rate 0 alike.
TEST_F(Stamps, EmptyRepeatedOrJumpingStampsStillGiveTheCamerasRate) {
  if (access("/dev/video1", F_OK) != 0) GTEST_SKIP() << "no v4l2loopback device (/dev/video1)";
  for (const char* kind : {"zero", "repeat", "jump"}) {
    SCOPED_TRACE(kind);
    Feed feed({"/dev/video1", "320", "240", std::to_string(int(kFeedRate)), kind});
    ASSERT_TRUE(feed.running());
    // The tool's default rate (a new channel's: the camera's own), and every frame.
    // Frames timed when taken arrive in the bursts of the tool's idle calls: the
    // instantaneous rate jitters, the average holds.
    struct Case {
      const char* options;
      double rate;
    } cases[] = {{"--size 320x240", kFeedRate}, {"--size 320x240 --set FrameRate=0", kFeedRate}};
    for (auto& c : cases) {
      SCOPED_TRACE(c.options);
      std::string out;
      ASSERT_EQ(Tool(std::string("--device MJPEG-loop --seconds 3 -y --record /out/stamps.mov ") + c.options, &out), 0)
          << out;
      ToolRun r = Summary(out);
      EXPECT_GE(r.frames, long(3 * c.rate * 0.4)) << out;  // a loaded machine starts late
      EXPECT_LE(r.frames, long(3 * c.rate * 1.1) + 3) << out;
      EXPECT_GT(r.fps, 0.2 * c.rate) << out;
      EXPECT_LT(r.fps, 5 * c.rate) << out;  // not the 600 of times that never move
      EXPECT_NEAR(r.average, c.rate, 0.25 * c.rate) << out;
    }
  }
}

using Minimal = Rig;

// A minimal system: no iconv converters at all. Names still cross, one without a Mac
// Roman form shows '?', and its camera can be chosen by that name.
TEST_F(Minimal, NamesCrossWithoutConvertersAndAnUnshowableNameStaysUsable) {
  iconv_t cd = iconv_open("UTF-8", "MACINTOSH");
  ASSERT_EQ(cd, reinterpret_cast<iconv_t>(-1)) << "this guest was meant to have no converters";
  std::string out;
  ASSERT_EQ(Tool("--list-devices", &out), 0) << out;
  EXPECT_NE(out.find("  * vivid\n"), std::string::npos) << out;
  ASSERT_EQ(Tool("--device vivid --frames 3 -y", &out), 0) << out;
  if (access("/dev/video1", F_OK) != 0) GTEST_SKIP() << "no v4l2loopback device (/dev/video1)";
  Feed feed({"/dev/video1", "320", "240", "15", "kernel"});
  ASSERT_TRUE(feed.running());
  ASSERT_EQ(Tool("--list-devices", &out), 0) << out;
  EXPECT_NE(out.find("    Kamera-?\n"), std::string::npos) << out;
  EXPECT_EQ(Tool("--device Kamera-? --frames 3 -y", &out), 0) << out;
}

using Record = Rig;

using Sound = Rig;

// Cards that offer only wider samples, or only 48 kHz: the loopback's capture side
// offers nothing but what its playing side was set up with. The tool records each
// into the channel's 16-bit samples at the channel's rate (48 kHz, the card's, or
// 44.1 kHz asked for); check_sound.sh reads the movies back with ffprobe and ffmpeg:
// their format, length, and the tone's pitch and level.
TEST_F(Sound, CardsOfOnlyWiderSamplesOrOneRateAreRecordedInTheChannelsFormat) {
  const struct {
    const char* file;
    snd_pcm_format_t format;
    const char* set;
    bool required;  // the loopback of every kernel here offers it
  } cases[] = {
      {"s32", SND_PCM_FORMAT_S32_LE, "", true},
      {"s24", SND_PCM_FORMAT_S24_LE, "", false},
      {"s24_3", SND_PCM_FORMAT_S24_3LE, "", false},
      {"float", SND_PCM_FORMAT_FLOAT_LE, "", true},
      {"s32-at-44100", SND_PCM_FORMAT_S32_LE, "--set AudioInputRate=44100 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Tone tone(440, 0.5, 48000, c.format);
    if (!tone.ok()) {
      EXPECT_FALSE(c.required) << "the loopback refused " << snd_pcm_format_name(c.format);
      std::printf("the loopback does not play %s: left out\n", snd_pcm_format_name(c.format));
      continue;
    }
    // The device opens in the one format the card has.
    ASSERT_TRUE(pt::make_default_sound_device("hw:CARD=Loopback,DEV=1"));
    SeqGrabComponent s = OpenGrabber();
    NewChannel(s, SoundMediaType);
    ASSERT_EQ(SGStartPreview(s), noErr);
    IdleFor(s, 100);
    EXPECT_EQ(SGStop(s), noErr);
    EXPECT_EQ(CloseComponent(s), noErr);
    const auto log = pt::device_messages();
    const std::string opened =
        "hw:CARD=Loopback,DEV=1: " + std::string(snd_pcm_format_name(c.format)) + ", 2 channels at 48000 Hz";
    EXPECT_NE(std::find(log.begin(), log.end(), opened), log.end()) << opened;
    std::string out;
    EXPECT_EQ(Tool("--device 'Capvox Test Camera' --audio-device hw:CARD=Loopback,DEV=1 --size 160x120 --seconds 3 " +
                       std::string(c.set) + "--record /out/" + c.file + ".mov -y",
                   &out),
              0)
        << out;
  }
}

TEST_F(Record, AMovieWithTheLoopbacksSound) {
  Tone tone(440, 0.5);
  ASSERT_TRUE(tone.ok());
  std::string out;
  EXPECT_EQ(Tool("--audio-device hw:CARD=Loopback,DEV=1 --size 320x240 --seconds 3 --record /out/movie.mov "
                 "--snapshot /out/last.png",
                 &out),
            0)
      << out;
  // ffprobe on the host side reads it (tests/vm/check_movie.sh).
}

// The meter under 2 s record chunks: read twenty times a second, it follows a tone whose
// level drops to a tenth and back every 200 ms, from the start and long before the first
// block; the blocks hold the tone whole (a 2 s ring had lost each block's first periods).
TEST_F(Sound, TheMeterFollowsTheCardTenTimesASecondUnderTwoSecondChunks) {
  Tone tone(440, 0.5, 48000, SND_PCM_FORMAT_S32_LE, 200);
  ASSERT_TRUE(tone.ok());
  ASSERT_TRUE(pt::make_default_sound_device("hw:CARD=Loopback,DEV=1"));
  SeqGrabComponent s = OpenGrabber();
  SGChannel a = NewChannel(s, SoundMediaType);
  ASSERT_EQ(SGSetSoundRecordChunkSize(a, 2 << 16), noErr);
  SGSoundInputDriver drv = SGGetSoundInputDriver(a);
  int16_t on = 1;
  ASSERT_EQ(SPBSetDeviceInfo(int32_t(drv), siLevelMeterOnOff, &on), noErr);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartRecord(s), noErr);
  struct Reading {
    double at;
    int level;
    bool blocks;  // a block had been delivered
  };
  std::vector<Reading> readings;
  const auto t0 = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  while (since() < 4.5) {
    ASSERT_EQ(SGIdle(s), noErr);
    LevelMeterInfo info{-1, -1};
    ASSERT_EQ(SPBGetDeviceInfo(int32_t(drv), siLevelMeterOnOff, &info), noErr);
    readings.push_back({since(), info.meterLevel, !col.got.empty()});
    std::this_thread::sleep_for(std::chrono::milliseconds(45));
  }
  EXPECT_EQ(SGStop(s), noErr);
  // Before the first block: at least ten readings a second, high and low in turn.
  std::vector<int> early;
  for (const auto& r : readings)
    if (!r.blocks && r.at > 0.2) early.push_back(r.level);
  const double early_s = readings.empty() ? 0 : std::find_if(readings.begin(), readings.end(), [](const Reading& r) {
                                                  return r.blocks;
                                                })->at - 0.2;
  ASSERT_GT(early_s, 1.5);  // the first block comes at 2 s
  EXPECT_GE(double(early.size()) / early_s, 10.0);
  int swings = 0;
  for (size_t i = 1; i < early.size(); ++i) swings += (early[i] >= 100) != (early[i - 1] >= 100);
  std::string seen;
  for (int l : early) seen += std::to_string(l) + " ";
  EXPECT_GE(swings, 5) << seen;
  EXPECT_NEAR(*std::max_element(early.begin(), early.end()), 128, 8) << seen;
  EXPECT_NEAR(*std::min_element(early.begin(), early.end()), 13, 6) << seen;
  // Two blocks of 2 s each, the tone without a gap: no run of silence over 2 ms. The
  // loopback may hand over a first period that its playing side had not filled yet, so
  // silence that begins the recording may last up to a period (20 ms). A guest stalled
  // past the card's buffer overruns, which this test is not about: a block that holds
  // the silence of a counted overrun is left unchecked, and says so.
  const int64_t overruns = pt::capture_counters().sound_overruns;
  int16_t size = 0, channels = 0;
  OSType type = 0;
  ASSERT_EQ(SGGetSoundInputParameters(a, &size, &channels, &type), noErr);
  ASSERT_EQ(size, 16);
  ASSERT_EQ(type, FourCC("sowt"));
  ASSERT_GE(col.got.size(), 2u);
  for (size_t b = 0; b < 2; ++b) {
    const auto& d = col.got[b].data;
    EXPECT_EQ(d.size(), size_t(2 * 48000 * 2 * channels));
    int run = 0, longest = 0, leading = 0;
    size_t at = 0;
    for (size_t i = 0; i + 1 < d.size(); i += 2) {
      run = int16_t(d[i] | d[i + 1] << 8) == 0 ? run + 1 : 0;
      if (run == int(i / 2) + 1) leading = run;  // silence from the block's first sample
      else if (run > longest) longest = run, at = i / 2 + 1 - size_t(run);
    }
    if (overruns > 0) {
      std::printf("block %zu: %lld overruns in a stalled guest; longest silence %d samples at %zu left unchecked\n", b,
                  (long long)overruns, longest, at);
      continue;
    }
    EXPECT_LE(longest, 96 * channels) << "block " << b << ", at sample " << at;
    EXPECT_LE(leading, (b == 0 ? 960 : 96) * channels) << "block " << b << " begins with silence";
  }
  EXPECT_EQ(CloseComponent(s), noErr);
}


// Two grabbers of one process record from one card, each for 3 s: one at the card's
// 44.1 kHz in 0.1 s blocks, and one that starts 1.5 s later at 48 kHz in 2 s blocks. The
// card is opened once and shared; check_sound.sh reads both movies back (rate, length,
// pitch, and no gap: a ring sized for the first grabber's blocks had lost most of the
// second's, and the second had been handed the card's frames from the first's start).
TEST_F(Sound, TwoGrabbersRecordOneCardEachAtItsOwnRate) {
  Tone tone(440, 0.5, 44100);
  ASSERT_TRUE(tone.ok());
  ASSERT_TRUE(pt::make_default_sound_device("hw:CARD=Loopback,DEV=1"));
  const struct {
    const char* movie;
    uint32_t rate;
    int32_t chunk;
    int start_ms;
  } takes[] = {{"/out/shared-a-at-44100.mov", 44100, 6554, 0}, {"/out/shared-b.mov", 48000, 2 << 16, 1500}};
  SeqGrabComponent s[2];
  for (int i = 0; i < 2; ++i) {
    s[i] = OpenGrabber();
    SGChannel a = NewChannel(s[i], SoundMediaType);
    ASSERT_EQ(SGSetSoundInputRate(a, Fixed(takes[i].rate << 16)), noErr);
    ASSERT_EQ(SGSetSoundRecordChunkSize(a, takes[i].chunk), noErr);
    FSSpec spec;
    ASSERT_EQ(CapvoxFSSpecFromPath(takes[i].movie, &spec), noErr);
    ASSERT_EQ(SGSetDataOutput(s[i], &spec, seqGrabToDisk), noErr);
    ASSERT_EQ(SGSetMaximumRecordTime(s[i], 180), noErr);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto since_ms = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); };
  bool started[2] = {false, false};
  while (since_ms() < 5000) {
    for (int i = 0; i < 2; ++i) {
      if (!started[i] && since_ms() >= takes[i].start_ms) {
        ASSERT_EQ(SGStartRecord(s[i]), noErr);
        started[i] = true;
      }
      if (started[i]) {
        ASSERT_EQ(SGIdle(s[i]), noErr);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (SeqGrabComponent g : s) {
    EXPECT_EQ(SGStop(g), noErr);
    EXPECT_EQ(CloseComponent(g), noErr);
  }
  const auto log = pt::device_messages();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "hw:CARD=Loopback,DEV=1: already capturing at 44100 Hz, 2 channels, for another grabber: "
                      "converted to 48000 Hz, 2 channels for this one"),
            log.end());
}


// A mono grabber that opens the card first leaves it in stereo for a stereo grabber
// that joins: the loopback takes the channels of whichever side opens first, so the
// tone's stereo playing side opens only on a card opened in stereo. The stereo grabber
// gets both channels as played (the right at a quarter of the left's level), the mono
// one their mix.
TEST_F(Sound, AStereoGrabberJoiningAMonoOneGetsBothChannels) {
  ASSERT_TRUE(pt::make_default_sound_device("hw:CARD=Loopback,DEV=1"));
  SeqGrabComponent s[2];
  SGChannel a[2];
  Collector col[2];
  for (int i = 0; i < 2; ++i) {
    s[i] = OpenGrabber();
    a[i] = NewChannel(s[i], SoundMediaType);
    ASSERT_EQ(SGSetSoundInputRate(a[i], Fixed(44100u << 16)), noErr);
    ASSERT_EQ(SGSetSoundInputParameters(a[i], 16, int16_t(i + 1), FourCC("sowt")), noErr);
    Arm(s[i], col[i]);
  }
  ASSERT_EQ(SGStartRecord(s[0]), noErr);
  Tone tone(440, 0.5, 44100, SND_PCM_FORMAT_S16_LE, 0, 0.25);
  ASSERT_TRUE(tone.ok()) << "the card was not opened in stereo";
  ASSERT_EQ(SGStartRecord(s[1]), noErr);
  for (int t = 0; t < 150; ++t) {
    for (SeqGrabComponent g : s) ASSERT_EQ(SGIdle(g), noErr);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int peak[2][2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_GE(col[i].got.size(), 5u);
    for (size_t b = 3; b < col[i].got.size(); ++b) {  // the tone plays from the first block on
      const auto& d = col[i].got[b].data;
      for (size_t at = 0; at + 1 < d.size(); at += 2) {
        int& p = peak[i][at / 2 % size_t(i + 1)];
        p = std::max(p, std::abs(int(int16_t(d[at] | d[at + 1] << 8))));
      }
    }
  }
  EXPECT_NEAR(peak[0][0], (16384 + 4096) / 2, 300);  // mono: the mix
  EXPECT_NEAR(peak[1][0], 16384, 300);
  EXPECT_NEAR(peak[1][1], 4096, 300);
  for (SeqGrabComponent g : s) EXPECT_EQ(CloseComponent(g), noErr);
}

}  // namespace

namespace {

using Drift = Rig;

// The camera and the sound card each run on a clock of their own. A minute's
// recording measures the card's against the capture clock, and the sound track keeps
// to the capture clock: both tracks last as long as the run.
TEST_F(Drift, AMinuteOfCameraAndSoundCardStaysTogether) {
  Tone tone(440, 0.5);
  ASSERT_TRUE(tone.ok());
  std::string out;
  ASSERT_EQ(Tool("--device vivid --audio-device hw:CARD=Loopback,DEV=1 --size 320x240 --seconds 60 "
                 "--record /out/drift.mov -y",
                 &out),
            0)
      << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("clock ran at ([0-9.]+) Hz for ([0-9]+) Hz \\(([-+0-9.]+) ppm\\)")))
      << out;
  const double ppm = std::stod(m[3]);
  std::printf("sound card clock: %s Hz for %s Hz, %+.1f ppm, corrected\n", m[1].str().c_str(), m[2].str().c_str(),
              ppm);
  EXPECT_LT(std::abs(ppm), 2000.0);  // a clock, not a counting error
  // ffprobe on the host side compares the tracks' lengths (tests/vm/check_drift.sh).
}

}  // namespace

namespace {

// Cameras of their own at once, taken by one grabber each, lost and found: two vivid
// instances (/dev/video0 and 1) and v4l2loopback at /dev/video9.
using Plug = Rig;
constexpr const char* kLoop = "/dev/video9";

// vivid's error injection controls, by name; 0 when this kernel's vivid has none.
uint32_t VividControl(int fd, const std::string& name) {
  v4l2_queryctrl q{};
  q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  while (ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0) {
    if (name == reinterpret_cast<char*>(q.name)) return q.id;
    q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
  }
  return 0;
}
bool PressVividControl(const char* node, const std::string& name) {
  int fd = open(node, O_RDWR | O_NONBLOCK);
  if (fd < 0) return false;
  v4l2_control press{VividControl(fd, name), 1};
  bool ok = press.id && ioctl(fd, VIDIOC_S_CTRL, &press) == 0;
  close(fd);
  return ok;
}

// Width and height of a JPEG frame.
std::pair<int, int> JpegSize(const std::vector<uint8_t>& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) != 0) w = h = 0;
  tjDestroy(tj);
  return {w, h};
}

// Frames per second of a channel's deliveries, from their times (a scale of 600).
double Rate(const std::vector<Delivery>& got) {
  if (got.size() < 3) return 0;
  return double(got.size() - 2) * 600.0 / double(got.back().time - got[1].time);
}

ComponentResult SelectDevice(SGChannel c, const std::string& name) {
  Str255 p;
  p[0] = uint8_t(name.size());
  std::memcpy(p + 1, name.data(), name.size());
  return SGSetChannelDevice(c, p);
}

TEST_F(Plug, ThreeCamerasPreviewAtOnceEachAtItsOwnRateAndSize) {
  MjpegFeed feed(320, 240, 8, kLoop);
  ASSERT_TRUE(feed.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pt::refresh_real_devices();
  std::vector<std::string> names;
  for (auto& d : pt::video_device_info()) names.push_back(d.name);
  ASSERT_GE(names.size(), 4u);
  // Two of one model: the second is told apart by its number.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"vivid", "vivid (2)", "MJPEG-loop"}));

  struct Camera {
    const char* device;
    int width, height;
    double fps;  // 0: every frame, the feed's 10 a second
    SeqGrabComponent s = 0;
    SGChannel v = 0;
    Collector col;
  } cams[] = {{"vivid", 320, 240, 15, 0, 0, {}}, {"vivid (2)", 640, 480, 5, 0, 0, {}}, {"MJPEG-loop", 320, 240, 0, 0, 0, {}}};
  for (auto& c : cams) {
    SCOPED_TRACE(c.device);
    c.s = OpenGrabber();
    c.v = NewChannel(c.s, VideoMediaType);
    ASSERT_EQ(SelectDevice(c.v, c.device), noErr);
    Rect bounds{0, 0, int16_t(c.height), int16_t(c.width)};
    ASSERT_EQ(SGSetChannelBounds(c.v, &bounds), noErr);
    ASSERT_EQ(SGSetFrameRate(c.v, Fixed(c.fps * 65536)), noErr);
    Arm(c.s, c.col);
    ASSERT_EQ(SGStartPreview(c.s), noErr);
  }
  // Each vivid instance in the mode its grabber asked for.
  const std::pair<const char*, std::pair<int, int>> modes[] = {{"/dev/video0", {640, 360}},
                                                                {"/dev/video1", {640, 480}}};
  for (auto& [node, size] : modes) {
    int fd = open(node, O_RDWR | O_NONBLOCK);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd, VIDIOC_G_FMT, &f), 0);
    close(fd);
    EXPECT_EQ(std::make_pair(int(f.fmt.pix.width), int(f.fmt.pix.height)), size) << node;
  }
  auto idle_all = [&](int ms, size_t from) {
    for (int t = 0; t < ms; t += 10) {
      for (size_t i = from; i < std::size(cams); ++i) EXPECT_EQ(SGIdle(cams[i].s), noErr) << cams[i].device;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  idle_all(3000, 0);
  for (auto& c : cams) {
    SCOPED_TRACE(c.device);
    ASSERT_GE(c.col.got.size(), 8u);
    for (auto& d : c.col.got) ASSERT_EQ(JpegSize(d.data), std::make_pair(c.width, c.height));
    // Loose: an emulated machine runs three streams.
    EXPECT_NEAR(Rate(c.col.got), c.fps > 0 ? c.fps : 10.0, 0.35 * (c.fps > 0 ? c.fps : 10.0));
  }
  for (auto& d : cams[2].col.got) EXPECT_GE(feed.Which(d.data), 0) << "a loopback frame that was not fed";

  // One grabber stopping leaves the others streaming.
  EXPECT_EQ(SGStop(cams[0].s), noErr);
  const size_t had[] = {cams[1].col.got.size(), cams[2].col.got.size()};
  idle_all(1000, 1);
  EXPECT_GT(cams[1].col.got.size(), had[0]);
  EXPECT_GT(cams[2].col.got.size(), had[1] + 3);
  for (auto& c : cams) EXPECT_EQ(CloseComponent(c.s), noErr);
}

// A camera streaming for one grabber is busy for a second grabber of the process and
// for another program, each told why; it is free again once the first stops.
TEST_F(Plug, ACameraInUseAnswersBusyToASecondOpenerUntilFreed) {
  SeqGrabComponent first = OpenGrabber(), second = OpenGrabber();
  NewChannel(first, VideoMediaType);
  SGChannel v2 = NewChannel(second, VideoMediaType);
  ASSERT_EQ(SelectDevice(v2, "vivid (2)"), noErr);
  Collector c1, c2;
  Arm(first, c1);
  Arm(second, c2);
  ASSERT_EQ(SGStartPreview(first), noErr);
  EXPECT_EQ(SelectDevice(v2, "vivid"), deviceCantMeetRequest);
  EXPECT_EQ(pt::device_messages().back(),
            "vivid is busy: another grabber streams from it (it is free once that grabber stops)");
  SGDeviceList list = nullptr;
  ASSERT_EQ(SGGetChannelDeviceList(v2, 0, &list), noErr);
  EXPECT_EQ((*list)->entry[0].flags, sgDeviceNameFlagDeviceUnavailable);
  EXPECT_EQ((*list)->entry[1].flags, 0);
  EXPECT_EQ((*list)->selectedIndex, 1);
  SGDisposeDeviceList(second, list);

  std::string out;
  EXPECT_EQ(Tool("--device vivid --frames 3 -y --snapshot /out/busy.png", &out), 1) << out;
  EXPECT_NE(out.find("starting the preview failed: the device is busy, or cannot give that format or size (error -9408)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("/dev/video0: cannot get buffers: Device or resource busy (another program streams from it)"),
            std::string::npos)
      << out;

  EXPECT_EQ(SGStop(first), noErr);
  ASSERT_EQ(SelectDevice(v2, "vivid"), noErr);
  ASSERT_EQ(SGStartPreview(second), noErr);
  IdleFor(second, 1000);
  EXPECT_GE(c2.got.size(), 3u);
  EXPECT_EQ(SGStartPreview(first), deviceCantMeetRequest);
  EXPECT_EQ(CloseComponent(second), noErr);
  EXPECT_EQ(SGStartPreview(first), noErr);
  EXPECT_EQ(CloseComponent(first), noErr);
}

// A driver that fails mid-preview with a fatal streaming error: every idle answers
// it, nothing crashes or hangs, and a new run streams again. The tool goes on through
// the plug-in's restart and says what the device said.
TEST_F(Plug, ACameraFailingMidPreviewAnswersAnErrorAndStreamsAgain) {
  int probe = open("/dev/video0", O_RDWR | O_NONBLOCK);
  const bool has = probe >= 0 && VividControl(probe, "Inject Fatal Streaming Error");
  if (probe >= 0) close(probe);
  if (!has) GTEST_SKIP() << "this vivid has no fatal streaming error to inject";
  SeqGrabComponent s = OpenGrabber();
  NewChannel(s, VideoMediaType);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartPreview(s), noErr);
  IdleFor(s, 500);
  ASSERT_FALSE(col.got.empty());
  ASSERT_TRUE(PressVividControl("/dev/video0", "Inject Fatal Streaming Error"));
  auto idles = IdleFor(s, 300);
  EXPECT_EQ(idles.back(), ioErr);
  bool said = false;
  for (auto& m : pt::device_messages()) said = said || m == "/dev/video0: cannot take a frame: Input/output error";
  EXPECT_TRUE(said);
  EXPECT_EQ(SGStop(s), noErr);
  ASSERT_EQ(SGStartPreview(s), noErr);
  col.got.clear();
  IdleFor(s, 1000);
  EXPECT_FALSE(col.got.empty());
  EXPECT_EQ(CloseComponent(s), noErr);

  // The tool: the plug-in starts the run again, and the device's message is shown.
  std::string out;
  int status = -1;
  std::thread tool([&] { status = Tool("--device vivid --seconds 4 -y --snapshot /out/failing.png", &out); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(PressVividControl("/dev/video0", "Inject Fatal Streaming Error"));
  tool.join();
  std::printf("%s", out.c_str());
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("capvox-capture: /dev/video0: cannot take a frame: Input/output error\n"), std::string::npos)
      << out;
}

// Last: it pulls the second vivid out. The recording ends at the loss with a movie of
// what came before (tests/vm/check_lost.sh plays it on this side), and the tool names
// the device and fails.
TEST_F(Plug, UnpluggedDuringARecordingTheToolNamesItAndTheMovieEndsThere) {
  std::string out;
  int status = -1;
  std::thread tool([&] { status = Tool("--device 'vivid (2)' --size 320x240 --seconds 20 -y --record /out/lost.mov", &out); });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const auto pulled = std::chrono::steady_clock::now();
  EXPECT_TRUE(PressVividControl("/dev/video1", "Disconnect"));
  tool.join();
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - pulled).count();
  EXPECT_LT(after, 5.0) << "the tool went on after the loss";
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("capvox-capture: the device vivid (2) was lost (unplugged?) after "), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/video1 (vivid (2)) went away: No such device"), std::string::npos) << out;
  EXPECT_NE(out.find("recorded "), std::string::npos) << out;
  // The next list has it no longer.
  pt::refresh_real_devices();
  for (auto& d : pt::video_device_info()) EXPECT_NE(d.name, "vivid (2)");
}

}  // namespace

namespace {

// Cameras that come after the program started: v4l2loopback loaded later
// (tests/vm/guest.sh --late-module), whose capture side shows once it is fed.
using Hotplug = Rig;

std::vector<std::string> ListedCameras(SGChannel v) {
  SGDeviceList list = nullptr;
  std::vector<std::string> names;
  if (SGGetChannelDeviceList(v, 0, &list) != noErr) return names;
  for (int i = 0; i < (*list)->count; ++i)
    names.emplace_back(reinterpret_cast<const char*>((*list)->entry[i].name + 1), (*list)->entry[i].name[0]);
  SGDisposeDeviceList(0, list);
  return names;
}

TEST_F(Hotplug, ACameraLoadedAndFedLaterIsInTheNextDeviceList) {
  SeqGrabComponent s = OpenGrabber();
  SGChannel v = NewChannel(s, VideoMediaType);
  auto has = [](const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // What a list costs with nothing new to probe (printed: the rig's machine is emulated).
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kLists = 50;
  for (int i = 0; i < kLists; ++i) ASSERT_TRUE(has(ListedCameras(v), "vivid"));
  std::printf("a device list takes %.2f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kLists);
  ASSERT_FALSE(has(ListedCameras(v), "Late-loop"));

  ASSERT_EQ(std::system("/capvox/bin/insmod /capvox/modules/v4l2loopback.ko exclusive_caps=1 card_label=Late-loop "
                        "video_nr=7"),
            0);
  for (int i = 0; i < 50 && access("/dev/video7", F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(access("/dev/video7", F_OK), 0);
  EXPECT_FALSE(has(ListedCameras(v), "Late-loop"));  // an output only, until fed

  MjpegFeed feed(320, 240, 8, "/dev/video7");
  ASSERT_TRUE(feed.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(has(ListedCameras(v), "Late-loop"));
  ASSERT_EQ(SelectDevice(v, "Late-loop"), noErr);
  Rect bounds{0, 0, 240, 320};
  ASSERT_EQ(SGSetChannelBounds(v, &bounds), noErr);
  ASSERT_EQ(SGSetFrameRate(v, 0), noErr);
  Collector col;
  Arm(s, col);
  ASSERT_EQ(SGStartPreview(s), noErr);
  IdleFor(s, 1500);
  ASSERT_GE(col.got.size(), 5u);
  for (auto& d : col.got) EXPECT_GE(feed.Which(d.data), 0);
  EXPECT_EQ(CloseComponent(s), noErr);

  std::string out;
  ASSERT_EQ(Tool("--list-devices", &out), 0) << out;
  EXPECT_NE(out.find("    Late-loop\n"), std::string::npos) << out;
}

}  // namespace
