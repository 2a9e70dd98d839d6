// An open file descriptor that closes itself, counted as a live "file" while it is
// open, so that a test sees one left open and no path can forget the close. A device
// node held for as long as its device is listed (a V4L2 camera's) is no file a run
// opens and closes: it is taken over uncounted.
#pragma once

#include "private.h"

#include "trace.h"

#include <unistd.h>

#include <utility>

namespace capvox::platform {

class Fd {
 public:
  Fd() = default;
  // Takes `fd` over (a negative one is none, and errno is left as the open set it).
  explicit Fd(int fd) : fd_(fd) {
    if (fd_ >= 0) count_live("file", 1);
  }
  struct Uncounted {};
  Fd(int fd, Uncounted) : fd_(fd), counted_(false) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), counted_(o.counted_) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
      counted_ = o.counted_;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // The descriptor for system calls; -1 when none is open.
  operator int() const { return fd_; }
  void reset() {
    if (fd_ < 0) return;
    ::close(fd_);
    if (counted_) count_live("file", -1);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool counted_ = true;
};

}  // namespace capvox::platform
