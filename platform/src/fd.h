// An open file descriptor that closes itself, counted as a live "file" while it is
// open, so that a test sees one left open and no path can forget the close.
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
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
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
    count_live("file", -1);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace capvox::platform
