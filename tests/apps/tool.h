// Runs the capture tool as a person runs it: in a folder of its own, with what it
// prints kept for the test to read.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace apps_test
