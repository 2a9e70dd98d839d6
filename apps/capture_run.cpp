#include "capture_run.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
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
bool g_watching = false;
bool g_key_stop = false;
termios g_terminal;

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
      if (g_watching) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal);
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

namespace {

void RestoreTerminal() {
  if (g_watching) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal);
}

// q, or Escape alone: an arrow key's sequence also begins with Escape, and comes in
// one read with the rest of it.
void ReadKeys() {
  char buf[64];
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == 'q' || buf[i] == 'Q' || (buf[i] == 27 && (i + 1 == n || (buf[i + 1] != '[' && buf[i + 1] != 'O'))))
        g_key_stop = true;
  }
}

}  // namespace

void WatchKeys() {
  // Not from the background: changing the terminal there would stop the process.
  if (g_watching || !isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp() ||
      tcgetattr(STDIN_FILENO, &g_terminal) != 0)
    return;
  termios raw = g_terminal;
  raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
  g_watching = true;
  std::atexit(RestoreTerminal);
}

bool StopRequested() {
  if (g_watching && !g_key_stop) ReadKeys();
  return g_signal.load() != 0 || g_key_stop;
}

int ExitStatus(int status) {
  if (status != 0) return status;
  return g_signal.load() == SIGINT ? 130 : 0;
}

FILE* Results() { return g_results ? g_results : stdout; }
void ResultsToStderr() { g_results = stderr; }

}  // namespace capture_run
