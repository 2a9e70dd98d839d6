// The camera of v4l2_device.h: its probe, its mode set for each run, and its stream's
// start, dequeue and stop.
#include "capture/devices/v4l2_device.h"

#include "capture/devices/backend.h"
#include "capture/format/convert.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

namespace capvox::platform::capture::v4l2 {
namespace {

constexpr unsigned kBuffers = 4;

}  // namespace

Camera::Camera(std::string path) : path_(std::move(path)) { probe(); }

void ReadyWatch::start(int fd) {
  if (running()) return;
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return;  // frames are then timed by the idle's polls alone
  std::lock_guard lock(mutex_);
  stop_ = noted_ = false;
  started_ = int64_t(now_us());
  thread_ = std::thread([this, fd] { run(fd); });
}

void ReadyWatch::stop() {
  if (!running()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  taken_.notify_all();
  thread_.join();
  ::close(wake_);
  wake_ = -1;
}

bool ReadyWatch::took(int64_t* after_us, int64_t* by_us, bool* before_start) {
  std::lock_guard lock(mutex_);
  ++generation_;
  const bool noted = noted_;
  noted_ = false;
  *after_us = after_, *by_us = by_, *before_start = noted && before_start_;
  if (noted) taken_.notify_all();
  return noted;
}

void ReadyWatch::run(int fd) {
  pthread_setname_np(pthread_self(), "capvox-ready");
  std::unique_lock lock(mutex_);
  for (bool first = true; !stop_; first = false) {
    const uint64_t generation = generation_;
    lock.unlock();
    const int64_t before = int64_t(now_us());
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(p, 2, 1000);
    const int64_t after = int64_t(now_us());
    lock.lock();
    if (stop_) break;
    if (r < 0 || (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
      taken_.wait_for(lock, std::chrono::milliseconds(10));
      continue;
    }
    // Nothing came, or the grabber took a frame meanwhile: which one this was is not known.
    if (!(p[0].revents & POLLIN) || generation_ != generation) continue;
    // A poll that waited found the queue empty when it began, and woke as the frame came.
    noted_ = true;
    after_ = after - before > 500 ? before : -1;
    by_ = after;
    // There at a first look that came at once after the stream began: made before it.
    before_start_ = first && after_ < 0 && before - started_ < 2000;
    taken_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_ || generation_ != generation; });
  }
}

Camera::~Camera() { stop_stream(); }

bool Camera::present() const {
  if (gone_ || open_errno_ == ENODEV || open_errno_ == ENXIO) return false;
  v4l2_capability cap{};
  return fd_ < 0 || xioctl(fd_, VIDIOC_QUERYCAP, &cap) == 0 || (errno != ENODEV && errno != ENXIO);
}

OSErr Camera::select_input(int index) {
  if (fd_ < 0 || gone_) return noDeviceForChannel;
  if (index < 0 || index >= int(inputs_.size())) return paramErr;
  bool was = streaming_;
  if (was) stop_stream();
  int i = index;
  OSErr err = xioctl(fd_, VIDIOC_S_INPUT, &i) < 0 ? error_of(errno) : OSErr(noErr);
  if (!err) {
    input_ = index;
    negotiate(false);  // each input has its own formats and sizes
  }
  if (was) {
    OSErr e = start_stream();
    if (!err) err = e;
  }
  return err;
}

std::string Camera::describe() const {
  if (fd_ < 0) return path_ + ": " + why_;
  return path_ + ", " + fourcc_name(pixfmt_) + (gone_ ? ", gone" : "");
}

OSErr Camera::set_controls(const ImageControls& want) {
  if (fd_ < 0 || gone_) return noDeviceForChannel;
  int failed = 0;
  const OSErr e = controls_.write(fd_, want, controls(), &failed);
  if (failed == ENODEV) lose(failed);
  return e;
}

OSErr Camera::control_status(uint16_t ImageControls::*field) const {
  if (fd_ < 0 || gone_) return noDeviceForChannel;
  return controls_.status(field);
}

OSErr Camera::gamma_status() const {
  if (fd_ < 0 || gone_) return noDeviceForChannel;
  return controls_.gamma_status();
}

bool Camera::request_pixel_format(uint32_t fourcc) {
  if (fourcc && !std::any_of(modes_.begin(), modes_.end(), [&](auto& f) { return f.fourcc == fourcc; })) return false;
  if (fourcc && !pick_pixel_format({fourcc})) return false;
  want_fourcc_ = fourcc;
  return true;
}

std::string Camera::mode() const {
  char b[64];
  std::snprintf(b, sizeof b, " %dx%d at %g fps", width_, height_, std::round(fps_ * 100) / 100);
  const std::string colour = colour_text(colour_);
  return fourcc_name(pixfmt_) + b + (colour.empty() ? "" : ", " + colour);
}

int Camera::queue_depth() const { return int(buffers_.empty() ? kBuffers : buffers_.size()); }

OSErr Camera::start() {
  if (users_ > 0) {
    ++users_;
    return noErr;
  }
  if (OSErr e = start_stream()) return e;
  users_ = 1;
  return noErr;
}

void Camera::stop() {
  if (users_ > 0 && --users_ == 0) stop_stream();
}

bool Camera::wait_frame(int64_t timeout_us) {
  if (gone_ || !streaming_) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, int(std::clamp<int64_t>((timeout_us + 999) / 1000, 0, 1000))) > 0 && (p.revents & POLLIN);
}

OSErr Camera::poll_frame(RawFrame& out, bool& got) {
  got = false;
  if (gone_) return noDeviceForChannel;
  if (!streaming_) return cantDoThatInCurrentMode;
  requeue_held();
  v4l2_plane planes[VIDEO_MAX_PLANES]{};
  v4l2_buffer b = buffer_query(planes);
  if (xioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
    if (errno == EAGAIN) {
      timer_.missed(int64_t(now_us()));
      return noErr;
    }
    int e = errno;
    if (e == ENODEV || e == ENXIO) lose(e);
    device_log(path_ + ": cannot take a frame: " + std::strerror(e));
    return error_of(e);
  }
  ready_ = ReadyBounds{};
  if (watch_.running()) ready_.seen = watch_.took(&ready_.after, &ready_.by, &ready_.before_start);
  if (b.index >= buffers_.size()) return ioErr;
  held_ = int(b.index);
  if (b.flags & V4L2_BUF_FLAG_ERROR) return codecBadDataErr;  // requeued next call
  const Buffer& buf = buffers_[b.index];
  out = RawFrame{};
  if (mplane_) {
    // Each plane's payload begins at its data offset.
    for (uint32_t i = 0; i < std::min<uint32_t>(b.length, 3); ++i) {
      const v4l2_plane& pl = planes[i];
      const Mapping& mem = buf.planes[i];
      const size_t used = std::min<size_t>(pl.bytesused, mem.length()), at = std::min<size_t>(pl.data_offset, used);
      Plane view{mem.data() + at, used - at, int(bytes_per_line_[i])};
      if (i == 0) out.data = view.data, out.size = view.size, out.stride = view.stride;
      else out.chroma[i - 1] = view;
    }
  } else {
    out.data = buf.planes[0].data();
    out.size = std::min<size_t>(b.bytesused, buf.planes[0].length());
    out.stride = int(bytes_per_line_[0]);
  }
  if (out.size == 0) return codecBadDataErr;
  out.width = width_;
  out.height = height_;
  out.capture_us = capture_time(b);
  out.lost_before = timer_.lost_before();
  out.colour = colour_;
  switch (pixfmt_) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: out.type = FourCC("jpeg"); break;
    case V4L2_PIX_FMT_YUYV: out.type = FourCC("yuvs"); break;
    case V4L2_PIX_FMT_UYVY: out.type = FourCC("2vuy"); break;
    default: out.type = kOtherFrame, out.fourcc = pixfmt_;
  }
  got = true;
  return noErr;
}

// A frame's capture time on the platform clock: the kernel's stamp while the stream's
// stamps are plausible, else (from then on, so times never mix) the frame timer's.
// Where the ready watch saw the frame become ready, that bounds it more tightly than
// the polls of the idle: no later than the watch saw it, no earlier than the watch
// found the queue empty.
int64_t Camera::capture_time(const v4l2_buffer& b) {
  const int64_t mono = monotonic_us(), platform = int64_t(now_us());
  const int64_t stamp = int64_t(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec;
  if (ready_.seen && ready_.after >= 0) timer_.missed(ready_.after);
  timer_.watched(watch_.running());
  int64_t taken = ready_.seen ? std::min(ready_.by, platform) : platform;
  // A frame there as soon as the stream began was made before (v4l2loopback hands a
  // new reader the last frame written): it is the stream's start. Only so for a watch
  // begun with the stream, not one begun when its stamps went wrong.
  const bool at_start = ready_.before_start && last_stamp_ < 0;
  if (at_start) taken = std::min(taken, stream_start_us_);
  const bool came = ready_.seen && ready_.after >= 0 && !at_start;
  const int64_t timed = timer_.time(b.sequence, stamp, taken, came);
  if (stamps_ok_ && !plausible_stamp(b.flags, stamp, stream_start_mono_, last_stamp_, mono)) {
    stamps_ok_ = false;
    device_log(path_ + ": its buffer time stamps are not plausible; frames are timed by their sequence and rate");
    watch_.start(fd_);
  }
  if (!stamps_ok_) return timed;
  watch_.stop();  // the stamps say when
  last_stamp_ = stamp;
  return platform - (mono - stamp);
}

void Camera::unavailable(const std::string& why) {
  why_ = why;
  device_log(path_ + " (" + name_ + ") is unavailable: " + why);
}

void Camera::lose(int e) {
  if (gone_) return;
  gone_ = true;
  device_lost(name_, path_ + " (" + name_ + ") went away: " + std::strerror(e));
}

void Camera::probe() {
  name_ = sysfs_name();
  Fd fd = open_node(path_);
  if (fd < 0) {
    open_errno_ = errno;
    if (errno != ENODEV && errno != ENXIO) unavailable(std::strerror(errno));
    return;
  }
  v4l2_capability cap{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
    unavailable(std::string("VIDIOC_QUERYCAP: ") + std::strerror(errno));
    return;
  }
  uint32_t caps = cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities;
  // Multi-planar only where the device has no single-planar interface.
  mplane_ = !(caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE);
  buf_type_ = mplane_ ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
  capture_ = (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) && (caps & V4L2_CAP_STREAMING);
  name_ = text_of(cap.card);
  card_ = name_;
  bus_ = text_of(cap.bus_info);
  fd_ = std::move(fd);
  if (!capture_) return;
  for (uint32_t i = 0;; ++i) {
    v4l2_input in{};
    in.index = i;
    if (xioctl(fd_, VIDIOC_ENUMINPUT, &in) < 0) break;
    inputs_.push_back(text_of(in.name));
  }
  int cur = 0;
  if (xioctl(fd_, VIDIOC_G_INPUT, &cur) == 0) input_ = cur;
  controls_.query(fd_);
  // Until a run asks for a size, the one the device is set to: its own or the one
  // another program left, which a channel of the camera's own size then keeps.
  v4l2_format f{};
  f.type = buf_type_;
  if (xioctl(fd_, VIDIOC_G_FMT, &f) == 0) {
    const int w = int(mplane_ ? f.fmt.pix_mp.width : f.fmt.pix.width);
    const int h = int(mplane_ ? f.fmt.pix_mp.height : f.fmt.pix.height);
    if (w > 0 && h > 0) want_size_ = {w, h};
  }
  negotiate(false);
}

std::string Camera::sysfs_name() const {
  std::string node = path_.substr(path_.find_last_of('/') + 1);
  std::ifstream f("/sys/class/video4linux/" + node + "/name");
  std::string n;
  std::getline(f, n);
  return n.empty() ? node : n;
}

// What the selected input offers, and the mode for the bounds and rate asked last;
// set on the device when `apply`. Until a run starts the device is left as it is:
// listing devices changes no camera's format, nor one another program streams from.
void Camera::negotiate(bool apply) {
  modes_ = list_modes(fd_, buf_type_);
  Mode m = choose_mode(modes_, want_size_, want_fps_, want_fourcc_);
  if (!m.fourcc && want_fourcc_) {
    device_log(path_ + ": this input offers no " + fourcc_name(want_fourcc_) + "; the mode is chosen from what it offers");
    m = choose_mode(modes_, want_size_, want_fps_);
  }
  if (!m.fourcc) {
    unusable_ = "no pixel format it offers can be converted";
    device_log(path_ + ": " + unusable_);
    return;
  }
  unusable_.clear();
  if (apply) {
    set_format(m.fourcc, m.size, m.fps);
    return;
  }
  pixfmt_ = m.fourcc;
  width_ = std::clamp(m.size.width, 1, 4096);
  height_ = std::clamp(m.size.height, 1, 4096);
  fps_ = m.fps > 0 ? m.fps : current_fps();
}

void Camera::set_format(uint32_t pick, Size size, double fps) {
  v4l2_format f{};
  f.type = buf_type_;
  // A device already in the mode keeps its format as it is: what another program or
  // a driver's own choice set (row strides, colour details) stays, and drivers that
  // renegotiate with the camera on every change are spared one.
  const bool same = xioctl(fd_, VIDIOC_G_FMT, &f) == 0 &&
                    (mplane_ ? f.fmt.pix_mp.pixelformat == pick && int(f.fmt.pix_mp.width) == size.width &&
                                   int(f.fmt.pix_mp.height) == size.height && f.fmt.pix_mp.field == V4L2_FIELD_NONE
                             : f.fmt.pix.pixelformat == pick && int(f.fmt.pix.width) == size.width &&
                                   int(f.fmt.pix.height) == size.height && f.fmt.pix.field == V4L2_FIELD_NONE);
  if (!same) {
    f = v4l2_format{};
    f.type = buf_type_;
    if (mplane_) {
      f.fmt.pix_mp.width = uint32_t(size.width);
      f.fmt.pix_mp.height = uint32_t(size.height);
      f.fmt.pix_mp.pixelformat = pick;
      f.fmt.pix_mp.field = V4L2_FIELD_NONE;
    } else {
      f.fmt.pix.width = uint32_t(size.width);
      f.fmt.pix.height = uint32_t(size.height);
      f.fmt.pix.pixelformat = pick;
      f.fmt.pix.field = V4L2_FIELD_NONE;
    }
    if (xioctl(fd_, VIDIOC_S_FMT, &f) < 0) {
      device_log(path_ + ": format " + fourcc_name(pick) + " refused: " + std::strerror(errno));
      f = v4l2_format{};
      f.type = buf_type_;
      if (xioctl(fd_, VIDIOC_G_FMT, &f) < 0) return;
    }
  }
  std::fill(std::begin(bytes_per_line_), std::end(bytes_per_line_), 0u);
  if (mplane_) {
    const auto& m = f.fmt.pix_mp;
    colour_ = ycbcr_colour(m.colorspace, m.ycbcr_enc, m.quantization);
    pixfmt_ = m.pixelformat;
    width_ = std::clamp(int(m.width), 1, 4096);
    height_ = std::clamp(int(m.height), 1, 4096);
    planes_ = std::clamp<uint32_t>(m.num_planes, 1, VIDEO_MAX_PLANES);
    for (uint32_t i = 0; i < std::min<uint32_t>(planes_, 3); ++i) bytes_per_line_[i] = m.plane_fmt[i].bytesperline;
  } else {
    const auto& pix = f.fmt.pix;
    colour_ = ycbcr_colour(pix.colorspace, pix.ycbcr_enc, pix.quantization, pix.priv == V4L2_PIX_FMT_PRIV_MAGIC);
    pixfmt_ = f.fmt.pix.pixelformat;
    width_ = std::clamp(int(f.fmt.pix.width), 1, 4096);
    height_ = std::clamp(int(f.fmt.pix.height), 1, 4096);
    planes_ = 1;
    bytes_per_line_[0] = f.fmt.pix.bytesperline;
  }
  if (!ycbcr_fourcc(pixfmt_)) colour_ = {};
  unusable_.clear();
  if (!pick_pixel_format({pixfmt_})) unusable_ = "it gives " + fourcc_name(pixfmt_) + ", which nothing here converts";
  v4l2_streamparm p{};
  p.type = buf_type_;
  if (xioctl(fd_, VIDIOC_G_PARM, &p) == 0 && (p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) && fps > 0) {
    p.parm.capture.timeperframe = {1000, uint32_t(std::lround(std::min(fps, 1000.0) * 1000))};
    if (xioctl(fd_, VIDIOC_S_PARM, &p) < 0) device_log(path_ + ": frame rate refused: " + std::strerror(errno));
  }
  fps_ = rate_of(p.parm.capture.timeperframe, 30.0);
}

// The rate the device is set to (30 where it does not say).
double Camera::current_fps() const {
  v4l2_streamparm p{};
  p.type = buf_type_;
  if (xioctl(fd_, VIDIOC_G_PARM, &p) < 0) return 30.0;
  return rate_of(p.parm.capture.timeperframe, 30.0);
}

OSErr Camera::start_stream() {
  if (fd_ < 0) return noDeviceForChannel;
  if (gone_) return noDeviceForChannel;
  if (!unusable_.empty()) return deviceCantMeetRequest;
  // Chosen again for this run's bounds and rate; another program may also have
  // changed the format since.
  negotiate(true);
  if (!unusable_.empty()) return deviceCantMeetRequest;
  v4l2_requestbuffers req{};
  req.count = kBuffers;
  req.type = buf_type_;
  req.memory = V4L2_MEMORY_MMAP;
  const bool refused = xioctl(fd_, VIDIOC_REQBUFS, &req) < 0;
  if (refused || req.count == 0) {
    // A driver that grants no buffers has answered; errno then is whatever an earlier
    // call left (an EAGAIN of the last dequeue), not the reason.
    int e = refused ? errno : ENOMEM;
    device_log(path_ + ": cannot get buffers: " + std::strerror(e) + (e == EBUSY ? " (another program streams from it)" : ""));
    return error_of(e);
  }
  buffers_.clear();
  buffers_.resize(req.count);
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_plane planes[VIDEO_MAX_PLANES]{};
    v4l2_buffer b = buffer_query(planes);
    b.index = i;
    if (xioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return undo_start(errno, "VIDIOC_QUERYBUF");
    for (uint32_t k = 0; k < (mplane_ ? std::min<uint32_t>(b.length, VIDEO_MAX_PLANES) : 1); ++k) {
      const size_t length = mplane_ ? planes[k].length : b.length;
      const off_t offset = off_t(mplane_ ? planes[k].m.mem_offset : b.m.offset);
      Mapping m(fd_, length, offset);
      if (!m) return undo_start(errno, "mmap");
      buffers_[i].planes[k] = std::move(m);
    }
    if (xioctl(fd_, VIDIOC_QBUF, &b) < 0) return undo_start(errno, "VIDIOC_QBUF");
  }
  int type = int(buf_type_);
  stream_start_mono_ = monotonic_us();
  last_stamp_ = -1;
  stamps_ok_ = true;
  timer_.reset(fps_);
  if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) return undo_start(errno, "VIDIOC_STREAMON");
  stream_start_us_ = int64_t(now_us());
  watch_.start(fd_);  // until the first frame's stamp is seen, for that frame's time
  streaming_ = true;
  held_ = -1;
  return noErr;
}

// A start that failed at `step` gives back what it took.
OSErr Camera::undo_start(int e, const char* step) {
  device_log(path_ + ": " + step + ": " + std::strerror(e));
  if (e == ENODEV) lose(e);
  release_buffers();
  return error_of(e);
}

void Camera::requeue_held() {
  if (held_ < 0) return;
  v4l2_plane planes[VIDEO_MAX_PLANES]{};
  v4l2_buffer b = buffer_query(planes);
  b.index = uint32_t(held_);
  held_ = -1;
  if (xioctl(fd_, VIDIOC_QBUF, &b) < 0 && (errno == ENODEV || errno == ENXIO)) lose(errno);
}

void Camera::stop_stream() {
  if (!streaming_) return;
  watch_.stop();
  streaming_ = false;
  held_ = -1;
  int type = int(buf_type_);
  xioctl(fd_, VIDIOC_STREAMOFF, &type);
  release_buffers();
}

void Camera::release_buffers() {
  buffers_.clear();
  if (fd_ >= 0) free_buffers(fd_, buf_type_);
}

}  // namespace capvox::platform::capture::v4l2
