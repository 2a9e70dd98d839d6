// The system calls of v4l2_ioctl.h.
#include "capture/devices/v4l2_ioctl.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace capvox::platform::capture::v4l2 {

Fd open_node(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), Fd::Uncounted{});
}

int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

OSErr error_of(int e) {
  switch (e) {
    case ENODEV:
    case ENXIO: return noDeviceForChannel;
    case EBUSY: return deviceCantMeetRequest;
    case EINVAL:
    case ERANGE: return paramErr;
    case ENOMEM: return memFullErr;
    default: return ioErr;
  }
}

int64_t monotonic_us() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

double rate_of(const v4l2_fract& t, double otherwise) {
  return t.numerator && t.denominator ? double(t.denominator) / t.numerator : otherwise;
}

namespace {

// The rates of one size.
void list_rates(int fd, uint32_t fourcc, Size size, SizeModes& m) {
  for (uint32_t k = 0;; ++k) {
    v4l2_frmivalenum e{};
    e.index = k;
    e.pixel_format = fourcc;
    e.width = uint32_t(size.width);
    e.height = uint32_t(size.height);
    if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) < 0) break;
    m.rate_type = e.type;
    if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      m.fps.push_back(rate_of(e.discrete, 0));
      continue;
    }
    m.fps = {rate_of(e.stepwise.max, 0), rate_of(e.stepwise.min, 0)};
    break;
  }
}

}  // namespace

std::vector<FormatModes> list_modes(int fd, uint32_t type) {
  std::vector<FormatModes> modes;
  for (uint32_t i = 0;; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = type;
    if (xioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) break;
    FormatModes f;
    f.fourcc = d.pixelformat;
    f.description = text_of(d.description);
    f.compressed = d.flags & V4L2_FMT_FLAG_COMPRESSED;
    for (uint32_t k = 0;; ++k) {
      v4l2_frmsizeenum e{};
      e.index = k;
      e.pixel_format = f.fourcc;
      if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &e) < 0) break;
      SizeModes m;
      m.type = e.type;
      if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        m.min = m.max = {int(e.discrete.width), int(e.discrete.height)};
      } else {
        const auto& w = e.stepwise;
        m.min = {int(w.min_width), int(w.min_height)};
        m.max = {int(w.max_width), int(w.max_height)};
        m.step = {int(std::max(1u, w.step_width)), int(std::max(1u, w.step_height))};
      }
      list_rates(fd, f.fourcc, e.type == V4L2_FRMSIZE_TYPE_DISCRETE ? m.min : m.max, m);
      f.sizes.push_back(std::move(m));
      if (e.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
    }
    modes.push_back(std::move(f));
  }
  return modes;
}

Mapping::Mapping(int fd, size_t length, off_t offset) {
  void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  if (m == MAP_FAILED) return;
  data_ = static_cast<uint8_t*>(m);
  length_ = length;
}

Mapping::Mapping(Mapping&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), length_(std::exchange(o.length_, 0)) {}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    reset();
    data_ = std::exchange(o.data_, nullptr);
    length_ = std::exchange(o.length_, 0);
  }
  return *this;
}

void Mapping::reset() {
  if (data_) munmap(data_, length_);
  data_ = nullptr;
  length_ = 0;
}

v4l2_buffer mmap_buffer(uint32_t type, bool multiplanar, uint32_t planes, v4l2_plane* plane_room) {
  v4l2_buffer b{};
  b.type = type;
  b.memory = V4L2_MEMORY_MMAP;
  if (multiplanar) {
    b.m.planes = plane_room;
    b.length = planes;
  }
  return b;
}

void free_buffers(int fd, uint32_t type) {
  v4l2_requestbuffers req{};
  req.count = 0;
  req.type = type;
  req.memory = V4L2_MEMORY_MMAP;
  xioctl(fd, VIDIOC_REQBUFS, &req);
}

}  // namespace capvox::platform::capture::v4l2
