#include "capture_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace capture_run {
namespace {

std::atomic<int> g_signal{0};
std::atomic<int64_t> g_first_interrupt_ms{-1};
char g_note[4096];
size_t g_note_size = 0;
FILE* g_results = nullptr;

int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Only async-signal-safe calls here.
void OnSignal(int sig) {
  if (sig == SIGINT) {
    const int64_t now = NowMs(), first = g_first_interrupt_ms.load();
    if (first >= 0 && now - first <= 2000) {
      if (g_note_size) (void)!write(STDERR_FILENO, g_note, g_note_size);
      _exit(130);
    }
    g_first_interrupt_ms = now;
  }
  int none = 0;
  // The first signal decides the exit status.
  g_signal.compare_exchange_strong(none, sig);
}

}  // namespace

void InstallSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit answers a write with an error, not by ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
}

void SetAbandonNote(const std::string& note) {
  g_note_size = 0;
  const size_t n = std::min(note.size(), sizeof g_note);
  std::memcpy(g_note, note.data(), n);
  g_note_size = n;
}

bool StopRequested() { return g_signal.load() != 0; }

int ExitStatus(int status) {
  if (status != 0) return status;
  return g_signal.load() == SIGINT ? 130 : 0;
}

FILE* Results() { return g_results ? g_results : stdout; }
void ResultsToStderr() { g_results = stderr; }

bool WriteWhole(const std::string& path, const std::string& bytes, bool replace, std::string* error) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary name stays within the file system's limit whatever the name's length.
  if (name.size() > 200) name.resize(200);
  std::string tmp = dir + "/." + name + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return *error = std::strerror(errno), false;
  // mkostemp makes the file 0600; a file written here gets what any new file would.
  const mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0;
  for (size_t at = 0; ok && at < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else at += size_t(n);
  }
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) ok = false, saved = errno;
  if (ok) {
    int r = replace ? rename(tmp.c_str(), path.c_str())
                    : renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    // Some file systems (9p, older NFS) cannot rename without replacing: a hard link
    // refuses an existing name as well.
    if (r != 0 && !replace && errno == EINVAL && (r = link(tmp.c_str(), path.c_str())) == 0) unlink(tmp.c_str());
    if (r != 0) ok = false, saved = errno;
  }
  if (ok) {
    // The new name is on disk too once the folder is.
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) fsync(d), close(d);
  }
  if (!ok) {
    unlink(tmp.c_str());
    *error = std::strerror(saved);
  }
  return ok;
}

}  // namespace capture_run
