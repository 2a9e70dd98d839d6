// capvox-capture: previews the default video device through the Capvox plug-in, the
// way a host program does, shows the frame count and rates as it goes, and writes
// the last frame to a PNG.
#include "capture_devices.h"
#include "capture_record.h"
#include "capture_sources.h"
#include "capture_settings.h"

#include <capvox/host.h>

#include <gd.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

const char capture_devices::kProgramName[] = "capvox-capture";

namespace {

using capvox::host::AppKind;
using capvox::host::Object;
using capvox::host::Runtime;
using capvox::host::Value;
using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: capvox-capture [--seconds N | --frames N] [--size WIDTHxHEIGHT]\n"
    "                      [--snapshot FILE.png] [--host console|desktop]\n"
    "                      [--device NAME] [--input N|NAME] [--audio-device NAME]\n"
    "                      [--set NAME=VALUE ...] [--sound] [--settings]\n"
    "                      [--load-settings FILE] [--save-settings FILE]\n"
    "                      [--record FILE.mov [--segment BYTES]]\n"
    "       capvox-capture --list-devices | --list-controls | --repair FILE.mov\n"
    "       capvox-capture --version | --help\n"
    "\n"
    "Previews the default video device (the built-in synthetic camera when no camera\n"
    "is present) and writes the last frame to a PNG file.\n"
    "\n"
    "  --seconds N       preview for N seconds (default 3)\n"
    "  --frames N        preview until N frames have arrived\n"
    "  --size WxH        frame buffer size (default 640x480)\n"
    "  --snapshot FILE   PNG to write (default frame.png in the current directory)\n"
    "  --host KIND       console (default) or desktop pictures\n"
    "  --version         print the version and exit\n"
    "  --help            this text\n"
    "\n"
    "Devices, image controls and channel parameters:\n";

void PrintUsage(FILE* f) {
  std::fputs(kUsage, f);
  std::fputs(capture_devices::kUsage, f);
  std::fputs("\nRecording:\n", f);
  std::fputs(capture_record::kUsage, f);
  std::fputs("\nSettings and sound:\n", f);
  std::fputs(capture_settings::kUsage, f);
}

struct Settings {
  double seconds = 0;
  long frames = 0;
  int width = 640, height = 480;
  std::string snapshot = "frame.png";
  AppKind kind = AppKind::Console;
  capture_devices::Options devices;
  capture_record::Options record;
  capture_settings::Options settings;
};

// Up to a frame a microsecond for the longest preview, so the time bound stays in range.
constexpr long kMaxFrames = 86400L * 1000000L;

bool ParseCount(const char* s, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno || end == s || *end || v < 1 || v > kMaxFrames) return false;
  *out = v;
  return true;
}

bool ParseSeconds(const char* s, double* out) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end || !std::isfinite(v) || v <= 0 || v > 86400) return false;
  *out = v;
  return true;
}

bool ParseSize(const char* s, int* w, int* h) {
  char* end = nullptr;
  long a = std::strtol(s, &end, 10);
  if (end == s || (*end != 'x' && *end != 'X')) return false;
  const char* second = end + 1;
  long b = std::strtol(second, &end, 10);
  if (end == second || *end || a < 1 || b < 1 || a > 32767 || b > 32767) return false;
  *w = int(a);
  *h = int(b);
  return true;
}

// 0: run; 1: stop with success (--help); 2: bad arguments (message printed).
int Parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; i += 2) {  // most options take a value; flags step back one
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 1;
    }
    if (arg == "--version") {
      std::puts("capvox-capture " CAPVOX_VERSION);
      return 1;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    switch (capture_devices::ParseOption(arg, value, &s->devices)) {
      case capture_devices::Parsed::Flag: --i; continue;
      case capture_devices::Parsed::WithValue: continue;
      case capture_devices::Parsed::Bad: std::fputc('\n', stderr); PrintUsage(stderr); return 2;
      case capture_devices::Parsed::NotMine: break;
    }
    bool ok = value != nullptr;
    if (arg == "--seconds")
      ok = ok && ParseSeconds(value, &s->seconds);
    else if (arg == "--frames")
      ok = ok && ParseCount(value, &s->frames);
    else if (arg == "--size")
      ok = ok && ParseSize(value, &s->width, &s->height);
    else if (arg == "--snapshot")
      ok = ok && *value && (s->snapshot = value, true);
    else if (arg == "--host") {
      if (ok && std::strcmp(value, "console") == 0)
        s->kind = AppKind::Console;
      else if (ok && std::strcmp(value, "desktop") == 0)
        s->kind = AppKind::Desktop;
      else
        ok = false;
    } else if (int r = capture_record::Parse(arg, value, &s->record); r >= 0) {
      ok = r == 1;
    } else if (int r2 = capture_settings::Parse(arg, value, &s->settings); r2 >= 0) {
      if (r2 == 2) {
        --i;
        continue;
      }
      ok = r2 == 1;
    } else {
      std::fprintf(stderr, "capvox-capture: unknown argument '%s'\n\n", arg.c_str());
      PrintUsage(stderr);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "capvox-capture: %s needs %s\n\n", arg.c_str(), value ? "a valid value" : "a value");
      PrintUsage(stderr);
      return 2;
    }
  }
  if (s->record.segment > 0 && s->record.file.empty()) {
    std::fprintf(stderr, "capvox-capture: --segment needs --record\n\n");
    PrintUsage(stderr);
    return 2;
  }
  if (s->seconds == 0 && s->frames == 0) s->seconds = 3;
  return 0;
}

// Writes the picture's pixels, as the host shows them, to an opaque PNG.
bool WritePng(Runtime& rt, const Object& pic, const std::string& path, std::string* error) {
  const auto info = rt.picture_info(pic);
  gdImagePtr img = gdImageCreateTrueColor(info.width, info.height);
  if (!img) {
    *error = "out of memory";
    return false;
  }
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) gdImageSetPixel(img, x, y, int(rt.pixel(pic, x, y) & 0xFFFFFF));
  bool ok = false;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    gdImagePng(img, f);
    ok = std::fflush(f) == 0 && !std::ferror(f);
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) *error = std::strerror(errno);
  } else {
    *error = std::strerror(errno);
  }
  gdImageDestroy(img);
  return ok;
}

int32_t LastError(Runtime& rt, const Object& g) { return std::get<int32_t>(rt.get(g, "LastError")); }

int Capture(const Settings& s) {
  capvox::host::Options options;
  options.kind = s.kind;
  Runtime rt(options);
  if (!rt.load()) {
    std::fprintf(stderr, "capvox-capture: cannot load the plug-in: %s\n", rt.error().c_str());
    return 1;
  }
  const bool live = isatty(STDOUT_FILENO);
  int status = 0;
  {
    Object g = rt.make("CapvoxKTZ");
    auto call = [&](const char* method, std::vector<Value> args = {}) { return rt.call(g, method, args); };
    // Reports the error before closing, which answers with an error of its own.
    auto fail = [&](const char* what) {
      std::fprintf(stderr, "capvox-capture: %s failed (error %d)\n", what, LastError(rt, g));
      call("Close");
      return 1;
    };
    call("InitGrabber");
    if (LastError(rt, g) != 0) return fail("opening the sequence grabber");
    call("InitVideo");
    if (LastError(rt, g) != 0) return fail("opening the video device");
    // Devices, inputs and settings before the preview; listings end the run here.
    if (const int done = capture_devices::Prepare(rt, g, s.devices); done >= 0) {
      call("Close");
      return done;
    }
    if (!capture_settings::Prepare(rt, g, s.settings)) {
      call("Close");
      return 1;
    }
    if (!std::get<bool>(call("InitFrameBuffer", {s.width, s.height}))) return fail("making the frame buffer");

    long frames = 0;
    double fps = 0, average = 0;
    auto last_line = Clock::now();
    auto show = [&](bool final) {
      if (!final && capture_settings::Quiet(rt, g)) return;
      const std::string meter = capture_settings::Meter(rt, g);
      if (live)
        std::printf("\rframes %6ld   FPS %6.2f   AverageFPS %6.2f%s%s", frames, fps, average, meter.c_str(),
                    final ? "\n" : "");
      else
        std::printf("frames %ld FPS %.2f AverageFPS %.2f%s\n", frames, fps, average, meter.c_str());
      std::fflush(stdout);
    };
    capture_record::Session recording(rt, g, s.record);
    rt.on_event(g, "NewFrame", [&] {
      if (s.frames > 0 && frames >= s.frames) return;
      ++frames;
      // Stopping from inside NewFrame is safe: the last frame stays in CurrentFrame.
      if (s.frames > 0 && frames == s.frames) call("Stop");
      fps = std::get<double>(rt.get(g, "FPS"));
      average = std::get<double>(rt.get(g, "AverageFPS"));
      // Plain output gets a line a second; a terminal sees every frame.
      const auto now = Clock::now();
      if (live || now - last_line >= std::chrono::seconds(1)) {
        last_line = now;
        show(false);
      }
    });
    // The dialog previews; a recording begins once it is closed.
    if (s.settings.dialog) {
      call("StartPreview");
      if (LastError(rt, g) != 0) return fail("starting the preview");
      if (!capture_settings::Dialog(rt, g, s.settings)) status = 1;
      if (recording.active()) call("Stop");
    }
    if (recording.active()) {
      if (!recording.Start(s.width, s.height, s.seconds > 0 ? s.seconds : s.frames / 15.0)) {
        call("Close");
        return 1;
      }
    } else if (!s.settings.dialog) {
      call("StartPreview");
      if (LastError(rt, g) != 0) return fail("starting the preview");
    }
    capture_settings::Started(rt, g);
    using std::chrono::microseconds;
    const auto limit = s.seconds > 0 ? microseconds(llround(s.seconds * 1e6))
                                     : microseconds(int64_t(s.frames) * 1000000 + 5000000);
    if (s.frames > 0)
      rt.run_until([&] { return frames >= s.frames || recording.Failed(); }, limit);
    else if (recording.active())
      rt.run_until([&] { return recording.Failed(); }, limit);
    else
      rt.run_for(limit);
    call("Stop");
    show(true);
    if (recording.active()) status = recording.Finish(frames);

    if (frames == 0) {
      std::fprintf(stderr, "capvox-capture: no frame arrived\n");
      status = 1;
    } else {
      Value v = rt.get(g, "CurrentFrame");
      Object pic = std::holds_alternative<Object>(v) ? std::get<Object>(v) : Object();
      std::string error;
      if (!pic) {
        std::fprintf(stderr, "capvox-capture: no picture of the last frame\n");
        status = 1;
      } else if (!WritePng(rt, pic, s.snapshot, &error)) {
        std::fprintf(stderr, "capvox-capture: cannot write %s: %s\n", s.snapshot.c_str(), error.c_str());
        status = 1;
      } else {
        std::error_code ec;
        const auto where = std::filesystem::absolute(s.snapshot, ec);
        std::printf("wrote %s (%dx%d)\n", ec ? s.snapshot.c_str() : where.c_str(), s.width, s.height);
      }
    }
    if (!capture_settings::Save(rt, g, s.settings)) status = 1;
    call("Close");
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  switch (Parse(argc, argv, &s)) {
    case 1: return 0;
    case 2: return 2;
    default: break;
  }
  if (!s.record.repair.empty()) return capture_record::Repair(s.record.repair);
  try {
    if (const int status = capture_sources::Prepare(s.devices.device); status >= 0) return status;
    return Capture(s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capvox-capture: %s\n", e.what());
    return 1;
  }
}
