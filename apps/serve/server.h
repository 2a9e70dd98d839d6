// capvox-serve's HTTP side: the page, the picture stream, the snapshot, the state,
// the recordings, and the POST endpoints that ask the main thread for changes. It
// runs on threads of its own and never touches the runtime.
#pragma once

#include "frames.h"
#include "hub.h"

#include <string>

struct MHD_Daemon;

namespace serve {

// Limits of what a client may send.
constexpr size_t kMaxBody = 4096;        // bytes of a POST body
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

  // Used by the request handlers.
  struct Request;
  Frames& frames() { return frames_; }
  Hub& hub() { return hub_; }
  bool HostAllowed(const char* host) const;

 private:
  Frames& frames_;
  Hub& hub_;
  std::string token_;
  std::string address_;
  int port_ = 0;
  bool loopback_ = true;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace serve
