// Runs the capture tool as a person runs it: in a folder of its own, with what it
// prints kept for the test to read.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace apps_test {

struct Outcome {
  int status;
  std::string out, err;
};

// A file's whole content; empty when there is none.
inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One word for the shell, whatever it holds.
inline std::string ShellWord(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The tool run in `dir` with `args` (plain words, or words quoted for the shell).
// `prefix` runs in the same shell first (a ulimit); `input`, when given, is the
// tool's standard input, otherwise it reads nothing.
inline Outcome RunTool(const std::filesystem::path& dir, const std::string& args, const std::string& prefix = "",
                       const std::string* input = nullptr) {
  const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
  std::string in = "/dev/null";
  if (input) {
    in = (dir / "stdin").string();
    std::ofstream(in) << *input;
  }
  const std::string cmd = "cd " + ShellWord(dir.string()) + " && " + prefix + " '" CAPVOX_CAPTURE_TOOL "' " + args +
                          " >" + ShellWord(out) + " 2>" + ShellWord(err) + " <" + ShellWord(in);
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
}

// The tool started in `dir` without waiting for it, so that a test can signal it: its
// output goes to `dir`/stdout and `dir`/stderr.
class Running {
 public:
  Running(const std::filesystem::path& dir, const std::string& args) : dir_(dir) {
    const std::string cmd = "cd " + ShellWord(dir.string()) + " && exec '" CAPVOX_CAPTURE_TOOL "' " + args + " >" +
                            ShellWord((dir / "stdout").string()) + " 2>" + ShellWord((dir / "stderr").string()) +
                            " </dev/null";
    std::filesystem::remove(dir / "stdout");
    std::filesystem::remove(dir / "stderr");
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Running() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) const { kill(pid_, sig); }
  // What standard error holds so far.
  std::string err() const { return Slurp(dir_ / "stderr"); }
  // Waits until standard error holds `text`, at most `seconds`.
  bool wait_for(const std::string& text, double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The exit status, -1 after no exit within `seconds` (the tool is then killed), or
  // 128 + the signal that ended it.
  Outcome wait(double seconds = 20) {
    int raw = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = -1;
    for (;;) {
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        done_ = true;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {status, Slurp(dir_ / "stdout"), err()};
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool done_ = false;
};

}  // namespace apps_test
