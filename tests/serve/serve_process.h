// Runs capvox-serve as a person runs it, in a folder of its own on a free port of
// 127.0.0.1, and talks HTTP to it over plain sockets, so that a test can send what no
// well-behaved client would.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace serve_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connection to the server. Reads wait at most the given time.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends all of `bytes`; false once the server has closed the connection.
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // What arrives within `wait` (less when the server closes first); up to `max` bytes.
  std::string read(milliseconds wait, size_t max = SIZE_MAX) {
    std::string got;
    const auto until = Clock::now() + wait;
    char buf[65536];
    while (got.size() < max) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max - got.size()), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, size_t(n));
    }
    return got;
  }
  // Reads until `text` has arrived (true) or `wait` has passed.
  bool read_until(const std::string& text, milliseconds wait, std::string* got) {
    const auto until = Clock::now() + wait;
    while (got->find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left.count() <= 0 || closed_) return false;
      *got += read(std::min(left, milliseconds(50)));
    }
    return true;
  }
  bool closed() const { return closed_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

struct Response {
  int status = 0;
  std::string head, body;
};

// The status line's code and the parts of a whole response.
inline Response Parse(const std::string& raw) {
  Response r;
  const size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  std::smatch m;
  if (std::regex_search(r.head, m, std::regex("^HTTP/1\\.[01] (\\d{3})"))) r.status = std::stoi(m[1]);
  return r;
}

class ServeProcess {
 public:
  // Starts capvox-serve with `args` in `dir` and waits for the line naming its port.
  // `file_limit`: the most bytes it may write to a file (as with ulimit -f), 0 for
  // none: a disk that fills up.
  ServeProcess(const std::filesystem::path& dir, const std::vector<std::string>& args, rlim_t file_limit = 0)
      : dir_(dir) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const std::string err = (dir / "stderr").string();
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(e, STDERR_FILENO);
      if (chdir(dir.c_str()) != 0) _exit(126);
      if (file_limit) {
        const rlimit l{file_limit, file_limit};
        setrlimit(RLIMIT_FSIZE, &l);
        signal(SIGXFSZ, SIG_IGN);  // a write past it then fails with EFBIG
      }
      std::vector<std::string> words{CAPVOX_SERVE, "--port", "0"};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    std::string line;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[512];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) break;
        output_.append(buf, size_t(n));
        std::smatch m;
        if (std::regex_search(output_, m, std::regex("serving http://127\\.0\\.0\\.1:(\\d+)/"))) {
          port_ = std::stoi(m[1]);
          return;
        }
      }
    }
    throw std::runtime_error("capvox-serve did not start: " + output_ + stderr_text());
  }
  ~ServeProcess() { stop(); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string stderr_text() const {
    std::ifstream f(dir_ / "stderr");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // One request on a connection of its own; the server closes it after answering.
  Response request(const std::string& method, const std::string& path, const std::string& headers = "",
                   const std::string& body = "", milliseconds wait = milliseconds(15000)) {
    Connection c(port_);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: close\r\n" + headers;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c.send(req + "\r\n" + body);
    std::string raw;
    const auto until = Clock::now() + wait;
    while (!c.closed() && Clock::now() < until) raw += c.read(milliseconds(100));
    return Parse(raw);
  }
  // The token the page carries.
  std::string token() {
    const Response page = request("GET", "/");
    std::smatch m;
    if (!std::regex_search(page.body, m, std::regex("name=\"capvox-token\" content=\"([0-9a-f]+)\"")))
      throw std::runtime_error("no token in the page");
    return m[1];
  }
  // A change as the page sends it.
  Response post(const std::string& path, const std::string& form = "") {
    return request("POST", path,
                   "X-Capvox-Token: " + token() + "\r\nOrigin: " + url() +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                   form);
  }

  // SIGTERM, as a service manager stops it; the exit status (-1: killed by a signal).
  int stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int raw = 0;
    waitpid(pid_, &raw, 0);
    pid_ = -1;
    ::close(out_);
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  int status_ = -1;
  std::string output_;
};

// A fresh folder of the test's own; all of them go when the test program ends.
inline std::filesystem::path Folder(const std::string& name) {
  static const struct Root {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("capvox-serve-test-" + std::to_string(getpid()));
    ~Root() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } root;
  static int made = 0;
  auto dir = root.path / (name + "-" + std::to_string(++made));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace serve_test
