// What capvox-serve's network threads and its main thread share: the changes asked
// for (a short queue the main thread drains between timer firings), the state the
// page shows, and the recordings that may be downloaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace serve {

struct Reply {
  int status = 200;
  std::string json;  // an object: {"ok":true,...} or {"error":"..."}
};

struct Command {
  std::string action;  // "record", "stop", "device", "input", "control"
  std::map<std::string, std::string> args;
  std::promise<Reply> reply;
};

struct Recording {
  std::string name;  // the file's name in the start folder, made by the server
  std::string path;
};

class Hub {
 public:
  // Network threads. Null when the queue is full (the main thread is behind) or the
  // main thread has stopped taking changes.
  std::optional<std::future<Reply>> ask(std::string action, std::map<std::string, std::string> args);
  bool closed() const;
  std::string state() const;
  // How often the state was read, by the pages' polls and by anyone else.
  uint64_t reads() const;
  // The path of a finished recording by its name, or nullopt.
  std::optional<std::string> recording(const std::string& name) const;

  // Main thread.
  bool pending() const;
  std::deque<Command> take();
  void publish(std::string state_json);
  void add_recording(Recording r);
  // No more changes: those waiting are answered 503.
  void close();

 private:
  static constexpr size_t kMaxPending = 16;
  mutable std::mutex m_;
  std::deque<Command> commands_;
  std::string state_ = "{}";
  mutable uint64_t reads_ = 0;
  std::vector<Recording> recordings_;
  bool closed_ = false;
};

// JSON text of a string, quoted and escaped.
std::string JsonString(const std::string& s);

}  // namespace serve
