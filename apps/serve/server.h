// capvox-serve's HTTP side: the page, the picture stream, the snapshot, the state,
// the recordings, and the POST endpoints that ask the main thread for changes. It
// runs on threads of its own and never touches the runtime.
#pragma once

#include "frames.h"
#include "hub.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct MHD_Connection;
struct MHD_Daemon;

namespace serve {

// Limits of what a client may send.
constexpr size_t kMaxBody = 4096;        // bytes of a POST body
// From a connection's start (or its last answer) to the end of its request (a POST's
// body included): a client that trickles it is cut off, however steadily it trickles.
constexpr std::chrono::seconds kHeaderDeadline{10};
constexpr int kMaxHeaders = 64;          // header fields of a request
constexpr size_t kRequestMemory = 32 * 1024;  // request line and headers together

struct Endpoint {
  std::string address;  // as given: "127.0.0.1", "::", "0.0.0.0", a name
  int port = 8080;
};

// "ADDR:PORT" or "[ADDR]:PORT"; false when it is neither.
bool ParseEndpoint(const std::string& text, Endpoint* out);

class Server {
 public:
  Server(Frames& frames, Hub& hub);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving. False with the reason in `error`.
  bool Start(const Endpoint& where, std::string* error);
  void Stop();
  int port() const { return port_; }
  // Whether the bound address is this machine's loopback only.
  bool loopback() const { return loopback_; }
  const std::string& token() const { return token_; }
  // Names this run, so that a page can tell the server it came from has restarted.
  // Public: unlike the token it grants nothing.
  const std::string& run() const { return run_; }

  // Used by the request handlers.
  struct Request;
  Frames& frames() { return frames_; }
  Hub& hub() { return hub_; }
  bool HostAllowed(const char* host) const;
  // Each page served gets a key of its own for its picture stream; the last
  // kStreamKeys are honoured.
  std::string NewStreamKey();
  bool StreamKeyKnown(const char* key) const;
  // A stream slot for `key` ("" for a client without one). A page that asks again
  // (it reconnects) gets the slot its earlier stream held.
  std::shared_ptr<ClientQueue> Subscribe(const std::string& key);
  // Connection bookkeeping for the header deadline.
  struct Watched;
  void ConnectionChanged(MHD_Connection* c, void** context, bool started);
  void RequestIn(MHD_Connection* c);
  void RequestDone(MHD_Connection* c);

 private:
  static constexpr size_t kStreamKeys = 256;
  void Watch();

  Frames& frames_;
  Hub& hub_;
  std::string token_, run_;
  mutable std::mutex keys_m_;
  std::deque<std::string> keys_;
  std::map<std::string, std::weak_ptr<ClientQueue>> keyed_;
  std::mutex watch_m_;
  std::condition_variable watch_cv_;
  std::set<Watched*> watched_;
  bool watching_ = false;
  std::thread watcher_;
  std::string address_;
  int port_ = 0;
  bool loopback_ = true;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace serve
