// The queue of changes and the shared state.
#include "hub.h"

#include <cstdio>

namespace serve {

std::optional<std::future<Reply>> Hub::ask(std::string action, std::map<std::string, std::string> args) {
  std::lock_guard lock(m_);
  // Refuses at once instead of waiting, so a full queue never holds up a network thread. closed_
  // is tested under the lock close() takes, so no command slips in after close() has emptied the
  // queue.
  if (closed_ || commands_.size() >= kMaxPending) return std::nullopt;
  Command& c = commands_.emplace_back();
  c.action = std::move(action);
  c.args = std::move(args);
  return c.reply.get_future();
}

bool Hub::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

void Hub::close() {
  // Moved out under the lock and answered after it, so a thread woken by set_value doesn't meet a
  // held mutex.
  std::deque<Command> waiting;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    waiting.swap(commands_);
  }
  for (Command& c : waiting) c.reply.set_value({503, "{\"error\":\"capvox-serve is stopping\"}"});
}

std::string Hub::state() const {
  std::lock_guard lock(m_);
  ++reads_;
  return state_;
}

uint64_t Hub::reads() const {
  std::lock_guard lock(m_);
  return reads_;
}

std::optional<std::string> Hub::recording(const std::string& name) const {
  std::lock_guard lock(m_);
  for (const auto& r : recordings_)
    if (r.name == name) return r.path;
  return std::nullopt;
}

bool Hub::pending() const {
  std::lock_guard lock(m_);
  return !commands_.empty();
}

// Hands over the whole queue in order and leaves it empty; the caller then owes each promise in it
// a reply.
std::deque<Command> Hub::take() {
  std::lock_guard lock(m_);
  std::deque<Command> out;
  out.swap(commands_);
  return out;
}

void Hub::publish(std::string state_json) {
  std::lock_guard lock(m_);
  state_ = std::move(state_json);
}

void Hub::add_recording(Recording r) {
  std::lock_guard lock(m_);
  recordings_.push_back(std::move(r));
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  // Unsigned, because as negative chars the bytes of UTF-8 text would pass the c < 0x20 test and
  // be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // '<' too, so that a name can never close a script element it is put in.
        if (c < 0x20 || c == '<' || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace serve
