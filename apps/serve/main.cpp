// capvox-serve: shows the camera in a browser page. A host program of the web kind:
// it loads the Capvox plug-in, previews the default devices on the main thread and
// serves the picture, the controls and recording over HTTP from threads of its own.
#include "../capture_devices.h"
#include "../capture_grabber.h"
#include "../capture_settings.h"
#include "../capture_sources.h"
#include "../messages.h"
#include "../options.h"
#include "camera.h"
#include "frames.h"
#include "hub.h"
#include "server.h"

#include <capvox/host.h>

#include <csignal>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using capvox::host::AppKind;
using capvox::host::Object;
using capvox::host::Runtime;

const char kUsage[] =
    "usage: capvox-serve [--port N | --listen ADDR:PORT] [--size WIDTHxHEIGHT]\n"
    "                    [--device NAME] [--input N|NAME] [--audio-device NAME]\n"
    "                    [--audio-input N|NAME]\n"
    "                    [--set NAME=VALUE ...] [--load-settings FILE]\n"
    "                    [--max-clients N] [--seconds N] [--reencode]\n"
    "       capvox-serve --list-devices | --list-controls | --list-formats\n"
    "       capvox-serve --version | --help\n"
    "\n"
    "Shows the default video device (the built-in synthetic camera when no camera is\n"
    "present) in a browser page at http://127.0.0.1:8080/, with its image controls,\n"
    "the sound level and recording into the current folder.\n"
    "\n"
    "  -p, --port N      port to serve on 127.0.0.1 (default 8080; 0 picks a free one)\n"
    "  --listen ADDR:PORT  serve on another address, such as 0.0.0.0:8080: anyone who\n"
    "                    can reach it sees the camera\n"
    "  -s, --size WxH    frame buffer size (default the camera's own; a picture of\n"
    "                    another shape is fitted as --fit says)\n"
    "  --load-settings FILE  apply settings written by capvox-capture --save-settings\n"
    "  --max-clients N   picture streams served at once (default 4)\n"
    "  --reencode        encode every frame for the stream, even when the camera's\n"
    "                    own JPEG is of the stream's size and could be sent as it is\n"
    "  -t, --seconds N   stop after N seconds (default: run until interrupted)\n"
    "  -V, --version     print the version and exit\n"
    "  -h, --help        this text\n"
    "\n"
    "Devices, image controls and channel parameters:\n";

struct Settings {
  serve::Endpoint where{"127.0.0.1", 8080};
  int width = 0, height = 0;  // 0: the camera's own size
  int max_clients = 4;
  bool reencode = false;
  double seconds = 0;
  capture_devices::Options devices;
  capture_settings::Options settings;  // --load-settings alone
};

// A type a signal handler may write; the loop in Serve reads it.
volatile std::sig_atomic_t gStop = 0;

// Raises the flag and leaves the work to the loop in Serve, so that the ordered shutdown after the
// loop still runs.
void OnSignal(int) {
  gStop = 1;
  // A second Ctrl-C ends the program at once.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

void PrintUsage(FILE* f) {
  std::fputs(kUsage, f);
  std::fputs(capture_devices::kUsage, f);
}

// Takes the text whole or not at all: empty text, "80x", an overflow and a value outside lo to hi
// are refused, and *out is then left as it was.
bool ParseInt(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  // strtol reports an overflow through errno but never clears it.
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (errno || end == s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

const std::vector<capture_options::Option>& OptionTable() {
  using capture_options::Takes;
  static const std::vector<capture_options::Option> table = capture_options::Table(
      {{"--port", 'p', Takes::Value}, {"--listen", 0, Takes::Value}, {"--size", 's', Takes::Value},
       {"--max-clients", 0, Takes::Value}, {"--seconds", 't', Takes::Value}, {"--load-settings", 0, Takes::File},
       {"--reencode", 0, Takes::Nothing}},
      {&capture_devices::kOptions});
  return table;
}

const capture_options::Program kProgram{"capvox-serve", CAPVOX_VERSION, PrintUsage};

int UsageError(const std::string& why) { return capture_options::UsageError(kProgram, why); }

// 0: run; 1: stop with success (--help, --version); 2: bad arguments (message printed).
int Parse(int argc, char** argv, Settings* s) {
  capture_options::Command cmd;
  if (int r = capture_options::Begin(argc, argv, OptionTable(), kProgram, &cmd)) return r;
  std::string why;
  if (!cmd.operands.empty()) return UsageError("unexpected argument '" + cmd.operands.front() + "'");
  bool port = false, listen = false;
  for (const auto& [arg, value, has_value] : cmd.options) {
    const char* v = value.c_str();
    bool ok = true;
    long n = 0;
    if (capture_options::Answers(arg, kProgram)) return 1;
    if (arg == "--port") {
      ok = ParseInt(v, 0, 65535, &n);
      s->where.port = int(n);
      port = true;
      why = "--port needs a port number from 0 to 65535, not '" + value + "'";
    } else if (arg == "--listen") {
      ok = serve::ParseEndpoint(value, &s->where);
      listen = true;
      why = "--listen needs ADDR:PORT or [ADDR]:PORT, not '" + value + "'";
    } else if (arg == "--size") {
      ok = capture_options::ParseSize(v, &s->width, &s->height);
      why = "--size needs WIDTHxHEIGHT, each from 1 to 32767, not '" + value + "'";
    } else if (arg == "--max-clients") {
      ok = ParseInt(v, 1, 32, &n);
      s->max_clients = int(n);
      why = "--max-clients needs a whole number from 1 to 32, not '" + value + "'";
    } else if (arg == "--seconds") {
      ok = capture_options::ParseSeconds(v, 1e7, &s->seconds) && s->seconds > 0;
      why = "--seconds needs a number of seconds above 0, not '" + value + "'";
    } else if (arg == "--reencode") {
      s->reencode = true;
    } else if (arg == "--load-settings") {
      s->settings.load = value;
      ok = !value.empty();
      why = "--load-settings needs a file";
    } else if (int r = capture_devices::Parse(arg, value, &s->devices, &why); r >= 0) {
      ok = r == 1;
    }
    if (!ok) return UsageError(why);
  }
  if (port && listen) return UsageError("--port and --listen both say where to serve; give one");
  return 0;
}

// The port comes from the server rather than from where, since port 0 lets the system choose one.
// An IPv6 address gets brackets, so that its colons don't run into the port.
std::string Url(const serve::Server& server, const serve::Endpoint& where) {
  std::string host = where.address;
  if (host == "0.0.0.0" || host == "::") host = server.loopback() ? "127.0.0.1" : "<this machine's address>";
  if (host.find(':') != std::string::npos && host.find('<') == std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(server.port()) + "/";
}

int Serve(const Settings& s) {
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string();
  if (ec) {
    std::fprintf(stderr, "capvox-serve: cannot tell the current folder: %s\n", ec.message().c_str());
    return 1;
  }
  capvox::host::Options options;
  options.kind = AppKind::Web;
  Runtime rt(options);
  if (!capture_grabber::Load(rt)) return 1;
  Object g = rt.make("CapvoxKTZ");
  const capture_grabber::CloseAtExit close(rt, g);
  int width = 0, height = 0;
  if (const int done = capture_grabber::Open(rt, g, {s.devices, s.settings, s.width, s.height}, &width, &height);
      done >= 0)
    return done;

  serve::Frames frames(s.max_clients, 2, 80);
  serve::Hub hub;
  serve::Server server(frames, hub);
  std::string error;
  if (!server.Start(s.where, &error)) {
    std::fprintf(stderr, "capvox-serve: %s\n", error.c_str());
    return 1;
  }
  if (!server.loopback())
    std::fprintf(stderr,
                 "capvox-serve: warning: serving beyond this machine on %s port %d: anyone who can reach it\n"
                 "              sees the camera, and with the page can record into %s\n",
                 s.where.address.c_str(), server.port(), folder.c_str());
  serve::Camera camera(rt, g, frames, hub, folder, width, height, server.run(), !s.reencode);
  if (!camera.Start()) return 1;
  std::printf("serving %s (Ctrl-C stops)\n", Url(server, s.where).c_str());
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  const auto end = s.seconds > 0 ? Clock::now() + std::chrono::microseconds(llround(s.seconds * 1e6))
                                 : Clock::time_point::max();
  while (!gStop && Clock::now() < end) {
    rt.run_until([&] { return gStop || hub.pending() || camera.StateDue(); }, std::chrono::seconds(1));
    camera.Serve();
  }
  hub.close();
  camera.Finish();
  server.Stop();
  std::printf("stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  app_messages::SetProgramName("capvox-serve");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Settings s;
  switch (Parse(argc, argv, &s)) {
    case 1: return 0;
    case 2: return 2;
    default: break;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Before the plug-in is loaded: --device file:PATH made the first camera, or
    // refused with the reason, as the other programs do.
    if (const int status = capture_sources::Prepare(s.devices.device); status >= 0) return status;
    return Serve(s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capvox-serve: %s\n", e.what());
    return 1;
  }
}
