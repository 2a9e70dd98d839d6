// Frame timing of cameras whose driver gives no usable stamps: v4l2loopback fed by
// vm_feed with stamps of next to nothing, numbered frames, and a flash with a beep into
// the loopback sound card once a second from the feed's clock. The tool records each
// at its defaults; check_timing.sh counts the fed frames in the movies on the host side.
#include "vm/rig.h"

#include <cmath>
#include <regex>

namespace {

using namespace rig;

bool WaitFed(int w, int h) {
  for (int i = 0; i < 200; ++i) {
    int fd = open("/dev/video1", O_RDWR | O_NONBLOCK);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const bool ok = fd >= 0 && ioctl(fd, VIDIOC_G_FMT, &f) == 0 && int(f.fmt.pix.width) == w &&
                    int(f.fmt.pix.height) == h;
    if (fd >= 0) close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The offsets --check-sync prints, in milliseconds: "  1.000 s      +3.2 ms".
std::vector<double> Offsets(const std::string& out) {
  std::vector<double> v;
  static const std::regex line("\\n\\s*[0-9.]+ s\\s+([-+][0-9.]+) ms");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    v.push_back(std::stod((*it)[1]));
  return v;
}

using Timing = Rig;

// Fed at 30 and at 25 frames a second, recorded 20 s at the tool's defaults: the movie
// is at the camera's 320x180, holds (check_timing.sh) at least 99 % of the frames fed
// meanwhile, none twice, and each flash is within 10 ms of its beep, their offsets
// spread by less than 2 ms.
TEST_F(Timing, StampLessLoopbackCamerasRecordedWholeAndInStepWithTheSound) {
  if (access("/dev/video1", F_OK) != 0) GTEST_SKIP() << "no v4l2loopback device (/dev/video1)";
  // Small frames: the emulated machine decodes each into the tool's frame buffer.
  const char* buffers = getenv("RIG_FEED_BUFFERS") ? getenv("RIG_FEED_BUFFERS") : "4";
  for (int fps : {30, 25}) {
    SCOPED_TRACE(fps);
    const std::string name = "/out/timing-" + std::to_string(fps) + ".mov";
    Feed feed({"/dev/video1", "320", "180", std::to_string(fps), "zero", "--number", "--flash", "1", "--beep",
               "hw:Loopback,0,0", "--buffers", buffers});
    ASSERT_TRUE(feed.running());
    ASSERT_TRUE(WaitFed(320, 180));
    std::string out;
    ASSERT_EQ(Tool("--device MJPEG-loop --audio-device hw:CARD=Loopback,DEV=1 --seconds 20 -y --record " + name, &out),
              0)
        << out;
    std::printf("%d fps: %s", fps, out.substr(out.rfind("\nframes ") + 1).c_str());
    EXPECT_NE(out.find("MJPEG-loop, input 0: MJPG 320x180"), std::string::npos) << out;
    ASSERT_EQ(Tool("--check-sync " + name, &out), 0) << out;
    std::printf("%s", out.c_str());
    const std::vector<double> offsets = Offsets(out);
    ASSERT_GE(offsets.size(), 15u) << out;
    double mean = 0, var = 0, worst = 0;
    for (double x : offsets) mean += x / double(offsets.size());
    for (double x : offsets) var += (x - mean) * (x - mean) / double(offsets.size()), worst = std::max(worst, std::abs(x));
    std::printf("%d fps: %zu flashes, sound minus picture %+.1f ms on average, sigma %.2f ms, worst %+.1f ms\n", fps,
                offsets.size(), mean, std::sqrt(var), worst);
    EXPECT_LE(worst, 10.0) << out;
    EXPECT_LT(std::sqrt(var), 2.0) << out;
  }
}

}  // namespace
