// What the rig's suites share: the capture tool run in the guest, the feed program
// playing a camera into v4l2loopback, and the fixture of the platform with the real
// devices listed.
#pragma once

#include "capture/fixture.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rig {

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the capture tool in the guest; its output in *out.
inline int Tool(const std::string& args, std::string* out) {
  const std::string file = "/out/tool.txt";
  int raw = std::system(("'" CAPVOX_CAPTURE_TOOL "' " + args + " >" + file + " 2>&1 </dev/null").c_str());
  *out = Slurp(file);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The capture tool's closing line: "frames N FPS x AverageFPS y".
struct ToolRun {
  long frames = -1;
  double fps = -1, average = -1;
};
inline ToolRun Summary(const std::string& out) {
  ToolRun r;
  size_t at = ("\n" + out).rfind("\nframes ");
  if (at != std::string::npos) std::sscanf(out.c_str() + at, "frames %ld FPS %lf AverageFPS %lf", &r.frames, &r.fps, &r.average);
  return r;
}

// The project's feed program (tests/vm/feed.cpp) playing an MJPEG camera into
// v4l2loopback until this ends.
class Feed {
 public:
  explicit Feed(std::vector<std::string> args) {
    args.insert(args.begin(), VM_FEED);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, VM_FEED, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the capture side shows once fed
  }
  ~Feed() {
    if (pid_ > 0) kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until the loopback camera at `node` shows the size its feed set.
inline bool WaitFed(int w, int h, const char* node = "/dev/video1") {
  for (int i = 0; i < 200; ++i) {
    int fd = open(node, O_RDWR | O_NONBLOCK);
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

// The platform on the real clock with the real devices listed.
class Rig : public CaptureTest {
 protected:
  void SetUp() override {
    pt::reset();
    pt::use_real_devices(true);
    live_kept = kept();
  }
  void TearDown() override {
    CaptureTest::TearDown();
    kept() = pt::live_all();  // what a loaded plug-in keeps stays for the process
  }
  static std::map<std::string, int64_t>& kept() {
    static std::map<std::string, int64_t> k;
    return k;
  }
  // Idles for `ms` of real time, 10 ms apart, collecting each idle's answer.
  std::vector<OSErr> IdleFor(SeqGrabComponent s, int ms) {
    std::vector<OSErr> r;
    for (int t = 0; t < ms; t += 10) {
      r.push_back(OSErr(SGIdle(s)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r;
  }
  // vivid keeps its controls across opens: the picture controls back to their defaults.
  static void DefaultControls() {
    int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
    for (uint32_t id : {V4L2_CID_BRIGHTNESS, V4L2_CID_CONTRAST, V4L2_CID_SATURATION, V4L2_CID_HUE}) {
      v4l2_queryctrl q{};
      q.id = id;
      v4l2_control c{id, 0};
      if (ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0) c.value = q.default_value, ioctl(fd, VIDIOC_S_CTRL, &c);
    }
    close(fd);
  }
  static int Control(int fd, uint32_t id) {
    v4l2_control c{id, 0};
    return ioctl(fd, VIDIOC_G_CTRL, &c) == 0 ? c.value : -1;
  }
};

}  // namespace rig
