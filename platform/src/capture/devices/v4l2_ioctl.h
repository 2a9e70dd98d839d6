// The thin layer over a V4L2 node's system calls: the node opened, ioctls retried
// across signals and their errors as the platform's codes, the names the kernel leaves
// in fixed arrays, what a node offers read into the model of v4l2.h, and a stream's
// memory-mapped buffers. It decides nothing: what to ask for is v4l2.h's, when to ask
// is the device's (v4l2_device.h).
#pragma once

#include "../../private.h"

#include "capture/devices/v4l2.h"
#include "fd.h"

#include <linux/videodev2.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace capvox::platform::capture::v4l2 {

// The node at `path` opened for reading and writing, without blocking; none, with
// errno set, when it cannot be. Not counted as a live file: a camera holds its node
// for as long as it is listed.
Fd open_node(const std::string& path);

// ioctl(2), again while a signal interrupts it: -1 with errno set on failure.
int xioctl(int fd, unsigned long request, void* arg);

// The platform's code for what a V4L2 call set in errno: a device gone is
// noDeviceForChannel, one busy deviceCantMeetRequest, a value refused paramErr.
OSErr error_of(int e);

// Now on CLOCK_MONOTONIC, in microseconds: the clock the kernel stamps buffers on.
int64_t monotonic_us();

// A name the kernel left NUL-padded in a fixed array (card, bus, input, format).
template <size_t N>
std::string text_of(const uint8_t (&s)[N]) {
  const char* c = reinterpret_cast<const char*>(s);
  return std::string(c, strnlen(c, N));
}

// A time per frame as frames a second; `otherwise` where it gives none.
double rate_of(const v4l2_fract& time_per_frame, double otherwise);

// What the node offers buffers of `type`: each pixel format, its sizes and their
// rates, as VIDIOC_ENUM_FMT, _FRAMESIZES and _FRAMEINTERVALS list them. A range of
// sizes has the rates of its largest, the slowest it offers.
std::vector<FormatModes> list_modes(int fd, uint32_t type);

// One plane of a stream buffer mapped into memory: unmapped when destroyed.
class Mapping {
 public:
  Mapping() = default;
  // Maps `length` bytes at the buffer's `offset`; none, with errno set, on failure.
  Mapping(int fd, size_t length, off_t offset);
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }

  explicit operator bool() const { return data_ != nullptr; }
  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  void reset();

 private:
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

// A v4l2_buffer of memory-mapped buffers of `type`, for VIDIOC_QUERYBUF, _QBUF and
// _DQBUF: of a multi-planar type its `planes` (room for VIDEO_MAX_PLANES) hold the
// planes' part.
v4l2_buffer mmap_buffer(uint32_t type, bool multiplanar, uint32_t planes, v4l2_plane* plane_room);

// Gives the driver back every buffer of a stream of `type` (VIDIOC_REQBUFS of none).
void free_buffers(int fd, uint32_t type);

}  // namespace capvox::platform::capture::v4l2
