// The encoder thread and the stream clients' queues.
#include "frames.h"

#include <turbojpeg.h>

#include <algorithm>

namespace serve {

// Never waits for a slow client: a full queue loses its oldest frame. With depth 2 and frames 5
// and 6 queued, pushing 7 drops 5 and leaves 6 and 7.
void ClientQueue::push(JpegPtr frame) {
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    if (frames_.size() >= depth_) {
      frames_.pop_front();
      ++dropped_;
    }
    frames_.push_back(std::move(frame));
  }
  cv_.notify_one();
}

// Null means either that the wait ran out or that the queue was closed; closed() tells which. A
// frame counts as sent once it is handed out here.
JpegPtr ClientQueue::pop(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, wait, [&] { return closed_ || !frames_.empty(); }) || closed_) return nullptr;
  JpegPtr f = std::move(frames_.front());
  frames_.pop_front();
  ++sent_;
  return f;
}

void ClientQueue::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
    frames_.clear();
  }
  cv_.notify_all();
}

bool ClientQueue::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

int64_t ClientQueue::sent() const {
  std::lock_guard lock(m_);
  return sent_;
}

int64_t ClientQueue::dropped() const {
  std::lock_guard lock(m_);
  return dropped_;
}

// The thread starts inside this initializer list, so everything run uses must be initialized
// before encoder_.
Frames::Frames(int max_clients, size_t queue_depth, int quality)
    : max_clients_(max_clients), depth_(queue_depth), quality_(quality), encoder_([this] { run(); }) {}

Frames::~Frames() { stop(); }

// Can be called more than once: the destructor calls it again, and joinable() is false by then.
// The join happens without m_, because run needs that lock to see stopping_ and leave.
void Frames::stop() {
  std::vector<std::shared_ptr<ClientQueue>> clients;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    clients = clients_;
  }
  work_cv_.notify_all();
  done_cv_.notify_all();
  for (auto& c : clients) c->close();
  if (encoder_.joinable() && encoder_.get_id() != std::this_thread::get_id()) encoder_.join();
}

bool Frames::wanted() const {
  std::lock_guard lock(m_);
  return !clients_.empty() || snapshot_waiters_ > 0;
}

void Frames::submit(std::vector<uint32_t>& pixels, int width, int height, int64_t index) {
  {
    std::lock_guard lock(m_);
    if (stopping_) return;
    // The newest picture wins: if 8 arrives before the encoder took 7, 7 is never encoded. The
    // caller gets the old buffer back with whatever size it had.
    std::swap(pending_, pixels);
    width_ = width;
    height_ = height;
    pending_index_ = index;
    has_pending_ = true;
  }
  work_cv_.notify_one();
}

std::shared_ptr<ClientQueue> Frames::subscribe() {
  std::lock_guard lock(m_);
  if (stopping_ || int(clients_.size()) >= max_clients_) return nullptr;
  auto q = std::make_shared<ClientQueue>(depth_);
  clients_.push_back(q);
  return q;
}

void Frames::unsubscribe(const std::shared_ptr<ClientQueue>& q) {
  std::lock_guard lock(m_);
  std::erase(clients_, q);
}

// Waits for a frame encoded after the call. Counting itself as a waiter makes wanted() true, so
// the camera supplies a picture even with no stream open. On a timeout the result is the last
// frame encoded, or null if there was none.
JpegPtr Frames::snapshot(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  const int64_t after = encoded_;
  ++snapshot_waiters_;
  done_cv_.wait_for(lock, wait, [&] { return stopping_ || encoded_ > after; });
  --snapshot_waiters_;
  return latest_;
}

int Frames::clients() const {
  std::lock_guard lock(m_);
  return int(clients_.size());
}

std::vector<StreamStats> Frames::stats() const {
  std::lock_guard lock(m_);
  std::vector<StreamStats> s;
  // Takes each queue's lock while holding m_. Code that holds a queue's lock must therefore not
  // take m_, or the two could deadlock.
  for (const auto& c : clients_) s.push_back({c->sent(), c->dropped()});
  return s;
}

int64_t Frames::encoded() const {
  std::lock_guard lock(m_);
  return encoded_;
}

void Frames::publish(std::vector<uint8_t> bytes, int64_t index) {
  auto jpeg = std::make_shared<Jpeg>();
  jpeg->bytes = std::move(bytes);
  jpeg->index = index;
  {
    std::lock_guard lock(m_);
    if (stopping_) return;
    has_pending_ = false;  // an older frame still waiting to be encoded would come after it
  }
  deliver(std::move(jpeg));
}

void Frames::deliver(JpegPtr jpeg) {
  std::vector<std::shared_ptr<ClientQueue>> clients;
  {
    std::lock_guard lock(m_);
    if (latest_ && latest_->index > jpeg->index) return;  // encoded after a newer one was handed on
    latest_ = jpeg;
    ++encoded_;
    clients = clients_;
  }
  done_cv_.notify_all();
  for (auto& c : clients) c->push(jpeg);
}

void Frames::run() {
  tjhandle tj = tjInitCompress();
  std::vector<uint32_t> work;
  std::vector<unsigned char> out;
  for (;;) {
    int w, h;
    int64_t index;
    {
      std::unique_lock lock(m_);
      work_cv_.wait(lock, [&] { return stopping_ || has_pending_; });
      if (stopping_) break;
      std::swap(work, pending_);
      has_pending_ = false;
      w = width_;
      h = height_;
      index = pending_index_;
    }
    if (!tj || w <= 0 || h <= 0 || work.size() < size_t(w) * size_t(h)) continue;
    // 0xAARRGGBB words lie in memory as B, G, R, A.
    out.resize(tjBufSize(w, h, TJSAMP_420));
    unsigned char* buf = out.data();
    unsigned long size = out.size();
    if (tjCompress2(tj, reinterpret_cast<const unsigned char*>(work.data()), w, w * 4, h, TJPF_BGRA, &buf, &size,
                    TJSAMP_420, quality_, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
      continue;
    auto jpeg = std::make_shared<Jpeg>();
    jpeg->bytes.assign(out.data(), out.data() + size);
    jpeg->index = index;
    deliver(std::move(jpeg));
  }
  if (tj) tjDestroy(tj);
}

}  // namespace serve
