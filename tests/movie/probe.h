// Movies as ffprobe and ffmpeg see them, and temporary folders for recordings.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace movie_test {

struct Run {
  int status = -1;
  std::string out;
};

// Runs a shell command; stdout is kept, stderr goes along with it when `err` is set.
inline Run Shell(const std::string& command, bool err = true) {
  Run r;
  std::string full = command + (err ? " 2>&1" : " 2>/dev/null");
  FILE* p = popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// ffprobe's flat output: "streams.stream.0.codec_type" -> "video".
inline std::map<std::string, std::string> Probe(const std::string& path, bool drefs = false) {
  Run r = Shell("ffprobe -v error " + std::string(drefs ? "-enable_drefs 1 " : "") +
                    "-count_frames -show_format -show_streams -of flat " + Quote(path),
                false);
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < r.out.size()) {
    size_t e = r.out.find('\n', i);
    if (e == std::string::npos) e = r.out.size();
    std::string line = r.out.substr(i, e - i);
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      std::string v = line.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      out[line.substr(0, eq)] = v;
    }
    i = e + 1;
  }
  out["status"] = std::to_string(r.status);
  return out;
}

// Video frames over every video stream of a probe.
inline long VideoFrames(std::map<std::string, std::string>& p) {
  long n = 0;
  for (int i = 0; p.count("streams.stream." + std::to_string(i) + ".codec_type"); ++i)
    if (p["streams.stream." + std::to_string(i) + ".codec_type"] == "video")
      n += std::stol(p["streams.stream." + std::to_string(i) + ".nb_read_frames"]);
  return n;
}

// Decodes every stream; the messages of a failed decode, or "" when it went well.
inline std::string DecodeErrors(const std::string& path, bool drefs = false) {
  Run r = Shell("ffmpeg -nostdin -v error " + std::string(drefs ? "-enable_drefs 1 " : "") + "-i " + Quote(path) +
                " -map 0 -f null -");
  if (r.status != 0 && r.out.empty()) r.out = "ffmpeg exit status " + std::to_string(r.status);
  return r.out;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/capvox-movie-XXXXXX";
    const char* p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

}  // namespace movie_test
