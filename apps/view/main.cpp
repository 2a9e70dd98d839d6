// capvox-view: the camera in a window. A host program of the desktop kind: it loads
// the Capvox plug-in, previews the default camera on the main thread in GTK's loop,
// and offers the devices, modes, image controls, sound level, recording, snapshots
// and the settings dialogs.
#include "../capture_devices.h"
#include "../capture_files.h"
#include "../capture_grabber.h"
#include "../capture_settings.h"
#include "../capture_sources.h"
#include "../messages.h"
#include "../options.h"
#include "viewer.h"

#include <capvox/desktop.h>
#include <capvox/host.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using capvox::host::AppKind;
using capvox::host::Object;
using capvox::host::Runtime;
namespace fs = std::filesystem;

const char kUsage[] =
    "usage: capvox-view [-s WIDTHxHEIGHT] [-d NAME] [--input N|NAME] [--sound]\n"
    "                   [--audio-device NAME] [--audio-input N|NAME] [--set NAME=VALUE ...]\n"
    "                   [--load-settings FILE] [--save-settings FILE] [--settings]\n"
    "                   [--folder DIR] [-t SECONDS]\n"
    "       capvox-view -l | --list-controls | --list-formats | -V | -h\n"
    "\n"
    "Shows the default camera (the built-in synthetic camera when no camera is present)\n"
    "in a window, with its controls, the sound level, recording and snapshots.\n"
    "\n"
    "  -s, --size WxH       frame buffer size (default: the camera's own; a picture of\n"
    "                       another shape is fitted as --fit says)\n"
    "  --folder DIR         where recordings and snapshots go (default: the videos\n"
    "                       folder, else the current folder)\n"
    "  --sound              say so when there is no microphone (one is opened anyway\n"
    "                       when present)\n"
    "  --settings           open the video settings dialog at start\n"
    "  -t, --seconds N      close the window after N seconds (default: when closed)\n"
    "  --load-settings FILE apply a settings file saved before\n"
    "  --save-settings FILE write the grabber's settings when the window closes\n"
    "  -V, --version        print the version and exit\n"
    "  -h, --help           this text\n"
    "\n"
    "Keys: Ctrl+R record or stop, Ctrl+S snapshot, F11 full screen, Ctrl+, video\n"
    "settings, Ctrl+. sound settings, Ctrl+Q quit.\n"
    "\n"
    "Devices, image controls and channel parameters:\n";

void PrintUsage(FILE* f) {
  std::fputs(kUsage, f);
  std::fputs(capture_devices::kUsage, f);
}

struct Settings {
  int width = 0, height = 0;
  double seconds = 0;
  std::string folder;
  capture_devices::Options devices;
  capture_settings::Options settings;
};

const std::vector<capture_options::Option>& OptionTable() {
  using capture_options::Takes;
  static const std::vector<capture_options::Option> table = capture_options::Table(
      {{"--size", 's', Takes::Value}, {"--folder", 0, Takes::File}, {"--seconds", 't', Takes::Value}},
      {&capture_devices::kOptions, &capture_settings::kOptions});
  return table;
}

const capture_options::Program kProgram{"capvox-view", CAPVOX_VERSION, PrintUsage};

int UsageError(const std::string& why) { return capture_options::UsageError(kProgram, why); }

// 0: run; 1: stop with success (--help, --version); 2: bad arguments (message printed).
int Parse(int argc, char** argv, Settings* s) {
  capture_options::Command cmd;
  if (int r = capture_options::Begin(argc, argv, OptionTable(), kProgram, &cmd)) return r;
  if (!cmd.operands.empty()) return UsageError("unexpected argument '" + cmd.operands.front() + "'");
  std::string why;
  for (const auto& [arg, value, has_value] : cmd.options) {
    bool ok = true;
    if (capture_options::Answers(arg, kProgram)) return 1;
    if (arg == "--size") {
      ok = capture_options::ParseSize(value.c_str(), &s->width, &s->height);
      why = "--size needs WIDTHxHEIGHT, each from 1 to 32767, not '" + value + "'";
    } else if (arg == "--seconds") {
      ok = capture_options::ParseSeconds(value.c_str(), 1e7, &s->seconds) && s->seconds > 0;
      why = "--seconds needs a number of seconds above 0, not '" + value + "'";
    } else if (arg == "--folder") {
      std::error_code ec;
      ok = fs::is_directory(value, ec);
      s->folder = value;
      why = "--folder needs a folder that exists, not '" + value + "'";
    } else if (int r = capture_devices::Parse(arg, value, &s->devices, &why); r >= 0) {
      ok = r == 1;
    } else if (int r2 = capture_settings::Parse(arg, value, &s->settings, &why); r2 >= 0) {
      ok = r2 == 1;
    }
    if (!ok) return UsageError(why);
  }
  return 0;
}

// The user's videos folder where there is one, else the current folder.
std::string DefaultFolder() {
  std::error_code ec;
  if (const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS); videos && fs::is_directory(videos, ec))
    return videos;
  return fs::current_path(ec).string();
}

int View(Settings& s) {
  capvox::host::Options options;
  options.kind = AppKind::Desktop;
  Runtime rt(options);
  if (!capture_grabber::Load(rt)) return 1;
  Object g = rt.make("CapvoxKTZ");
  const capture_grabber::CloseAtExit close(rt, g);
  int width = 0, height = 0;
  if (const int done = capture_grabber::Open(rt, g, {s.devices, s.settings, s.width, s.height}, &width, &height);
      done >= 0)
    return done;

  // Listings need no display; a window does.
  capvox::host::desktop::Desktop desktop(rt);
  std::string why;
  if (!desktop.open(&why)) {
    std::fprintf(stderr, "capvox-view: %s\n", why.c_str());
    return 1;
  }
  // The level meter needs the microphone: opened whenever there is one.
  if (std::get<int32_t>(rt.get(g, "AudioChannelHandle")) == 0) rt.call(g, "InitSound", {});

  if (s.folder.empty()) s.folder = DefaultFolder();
  view::Viewer viewer(desktop, g, {s.width, s.height, s.folder, s.settings.dialog});
  // Signals end the run as closing the window does: a recording is finished.
  gboolean (*on_signal)(gpointer) = [](gpointer p) -> gboolean {
    static_cast<capvox::host::desktop::Desktop*>(p)->quit();
    return G_SOURCE_CONTINUE;
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, on_signal, &desktop);
  if (s.seconds > 0) {
    gboolean (*done)(gpointer) = [](gpointer p) -> gboolean {
      static_cast<capvox::host::desktop::Desktop*>(p)->quit();
      return G_SOURCE_REMOVE;
    };
    g_timeout_add(guint(s.seconds * 1000), done, &desktop);
  }
  const auto began = std::chrono::steady_clock::now();
  if (!viewer.Start(width, height)) return 1;
  desktop.run();
  viewer.Finish();
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("shown %lld frames in %.1f s\n", (long long)viewer.frames(), ran);
  std::fflush(stdout);
  return capture_settings::Save(rt, g, s.settings) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  app_messages::SetProgramName("capvox-view");
  Settings s;
  if (int r = Parse(argc, argv, &s)) return r == 1 ? 0 : r;
  // The settings are written when the window closes: a file that cannot be written
  // is said now, before a session's settings are made and lost.
  if (!s.settings.save.empty())
    if (int r = capture_files::Check({{"--save-settings", s.settings.save, capture_files::Kind::Stream}}, true)) return r;
  if (int r = capture_sources::Prepare(s.devices.device); r >= 0) return r;
  try {
    return View(s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capvox-view: %s\n", e.what());
    return 1;
  }
}
