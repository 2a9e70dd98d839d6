// A display of the tests' own (Xvfb), real input events (xdotool, through the X test
// extension) and screenshots read back from the server, for driving capvox-view as a
// person does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace view_test {

inline bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One screenshot of the whole screen, 0xRRGGBB a pixel.
struct Shot {
  int width = 0, height = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
};

inline int R(uint32_t p) { return int(p >> 16 & 0xFF); }
inline int G(uint32_t p) { return int(p >> 8 & 0xFF); }
inline int B(uint32_t p) { return int(p & 0xFF); }

class Display {
 public:
  // Starts Xvfb on a free display number; why() says what is missing when it cannot.
  Display(int width = 1400, int height = 900) {
    for (const char* p : {"Xvfb", "xdotool"})
      if (!OnPath(p)) {
        why_ = std::string(p) + " is not installed (scripts/setup.sh installs it)";
        return;
      }
    int fds[2];
    if (pipe(fds) != 0) {
      why_ = "no pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      const std::string fd = std::to_string(fds[1]), screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      why_ = "Xvfb did not start";
      return;
    }
    name_ = ":" + number;
    x_ = open_x(name_);
    if (!x_) why_ = "cannot open Xvfb's display " + name_;
  }
  ~Display() {
    close_x(x_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return x_ != nullptr; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }

  // xdotool with these arguments on this display; true when it succeeded.
  bool xdotool(const std::string& args) const {
    return std::system(("DISPLAY=" + name_ + " xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  // The first window whose title is `title`, waiting for it at most `seconds`: its id
  // and its geometry.
  struct Window {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;
  };
  Window find(const std::string& title, double seconds = 20) const {
    Window w;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      FILE* p = popen(("DISPLAY=" + name_ + " xdotool search --onlyvisible --name '^" + title +
                       "$' getwindowgeometry --shell 2>/dev/null").c_str(), "r");
      char line[128];
      while (p && std::fgets(line, sizeof line, p)) {
        std::sscanf(line, "WINDOW=%lu", &w.id);
        std::sscanf(line, "X=%d", &w.x);
        std::sscanf(line, "Y=%d", &w.y);
        std::sscanf(line, "WIDTH=%d", &w.width);
        std::sscanf(line, "HEIGHT=%d", &w.height);
      }
      if (p) pclose(p);
      if (w.id && w.width > 1) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

  Shot shot() const;

 private:
  std::string why_, name_;
  pid_t pid_ = -1;
  void* x_ = nullptr;  // the X connection screenshots are read on
  static void* open_x(const std::string& name);
  static void close_x(void* x);
};

// Polls `done` until it holds, at most `seconds`.
inline bool Eventually(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

}  // namespace view_test
