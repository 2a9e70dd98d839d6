// capvox-serve's pictures: the main thread hands over each frame's pixels, one
// encoder thread makes one JPEG of it (or the main thread hands over the camera's own
// JPEG), and every stream client gets that same JPEG through a short queue of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace serve {

struct Jpeg {
  std::vector<uint8_t> bytes;
  int64_t index = 0;  // the frame's number, from 1
};
using JpegPtr = std::shared_ptr<const Jpeg>;

// One stream client's frames. A client that reads slower than frames come loses the
// oldest ones instead of making the server hold more.
class ClientQueue {
 public:
  explicit ClientQueue(size_t depth) : depth_(depth) {}
  void push(JpegPtr frame);
  // The next frame, or null once `wait` passes without one or the queue is closed.
  JpegPtr pop(std::chrono::milliseconds wait);
  void close();
  bool closed() const;
  int64_t sent() const;
  int64_t dropped() const;

 private:
  const size_t depth_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<JpegPtr> frames_;
  bool closed_ = false;
  int64_t sent_ = 0, dropped_ = 0;
};

struct StreamStats {
  int64_t sent = 0, dropped = 0;
};

class Frames {
 public:
  Frames(int max_clients, size_t queue_depth, int quality);
  ~Frames();
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;

  // Main thread. Whether the next frame is wanted by anyone (a stream or a snapshot).
  bool wanted() const;
  // Takes a frame's pixels (0xAARRGGBB, rows `width` apart) by swapping `pixels`
  // with a spare buffer. A frame still waiting for the encoder is replaced.
  void submit(std::vector<uint32_t>& pixels, int width, int height, int64_t index);
  // Hands on a frame that is a JPEG already (the camera's, at the stream's size) as
  // it is: nothing to encode.
  void publish(std::vector<uint8_t> jpeg, int64_t index);

  // Network threads. A stream client's queue, or null when `max_clients` are served.
  std::shared_ptr<ClientQueue> subscribe();
  void unsubscribe(const std::shared_ptr<ClientQueue>& q);
  // A frame encoded after this call, waiting at most `wait`; the last one encoded
  // when none comes in time (null when there never was one).
  JpegPtr snapshot(std::chrono::milliseconds wait);
  int clients() const;
  int max_clients() const { return max_clients_; }
  std::vector<StreamStats> stats() const;
  int64_t encoded() const;
  // Closes every queue and ends the encoder; streams end.
  void stop();

 private:
  void run();
  void deliver(JpegPtr jpeg);

  const int max_clients_;
  const size_t depth_;
  const int quality_;
  mutable std::mutex m_;
  std::condition_variable work_cv_, done_cv_;
  std::vector<std::shared_ptr<ClientQueue>> clients_;
  int snapshot_waiters_ = 0;
  std::vector<uint32_t> pending_, spare_;
  int width_ = 0, height_ = 0;
  int64_t pending_index_ = 0;
  bool has_pending_ = false, stopping_ = false;
  JpegPtr latest_;
  int64_t encoded_ = 0;
  std::thread encoder_;
};

}  // namespace serve
