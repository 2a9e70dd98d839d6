// capvox-capture: previews the default video device through the Capvox plug-in, the
// way a host program does, shows the frame count and rates as it goes, and writes
// the last frame to a PNG.
#include "capture_devices.h"
#include "capture_record.h"
#include "capture_run.h"
#include "capture_sources.h"
#include "capture_settings.h"
#include "capture_sync.h"

#include <capvox/host.h>

#include <gd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cctype>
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
namespace fs = std::filesystem;

const char kUsage[] =
    "usage: capvox-capture [-t SECONDS | --frames N] [-s WIDTHxHEIGHT]\n"
    "                      [--snapshot FILE.png|FILE.jpg|-] [-y | -n] [--host console|desktop]\n"
    "                      [-d NAME] [--input N|NAME] [--audio-device NAME]\n"
    "                      [--audio-input N|NAME]\n"
    "                      [--set NAME=VALUE ...] [--sound] [--settings]\n"
    "                      [--load-settings FILE] [--save-settings FILE]\n"
    "                      [-o FILE.mov [--audio-codec aac|pcm] [--segment BYTES]]\n"
    "       capvox-capture -l | --list-controls | --repair FILE.mov | --check-sync FILE.mov\n"
    "       capvox-capture --join FILE.mov OUT.mov [-y]\n"
    "       capvox-capture -V | -h\n"
    "\n"
    "Previews the default video device (the built-in synthetic camera when no camera\n"
    "is present) and writes the last frame to a picture file.\n"
    "\n"
    "  -t, --seconds N      preview for N seconds (default 3; 0: until interrupted)\n"
    "  --frames N           preview until N frames have arrived\n"
    "  -s, --size WxH       frame buffer size (default the camera's own)\n"
    "  --snapshot FILE      picture to write, PNG or JPEG by its extension, - for\n"
    "                       standard output (default frame.png in the current\n"
    "                       directory, when nothing is recorded or saved)\n"
    "  -y, --overwrite      replace files that exist\n"
    "  -n, --no-overwrite   refuse to replace a file that exists (the default)\n"
    "  --host KIND          console (default) or desktop pictures\n"
    "  -V, --version        print the version and exit\n"
    "  -h, --help           this text\n"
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

enum class Picture { None, Png, Jpeg };

struct Settings {
  double seconds = -1;  // -1: not given; 0: until stopped
  long frames = 0;
  int width = 0, height = 0;  // 0: the camera's own size
  std::string snapshot;  // empty: none; "-": standard output
  Picture picture = Picture::None;
  bool overwrite = false;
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
  if (end == s || *end || !std::isfinite(v) || v < 0 || v > 86400) return false;
  *out = v;
  return true;
}

// The picture format a snapshot's name asks for.
Picture PictureOf(const std::string& path) {
  if (path == "-") return Picture::Png;
  std::string ext = fs::path(path).extension().string();
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".png") return Picture::Png;
  if (ext == ".jpg" || ext == ".jpeg") return Picture::Jpeg;
  return Picture::None;
}

const std::vector<capture_options::Option>& OptionTable() {
  using capture_options::Takes;
  static const std::vector<capture_options::Option> table = capture_options::Table(
      {{"--seconds", 't', Takes::Value}, {"--frames", 0, Takes::Value}, {"--size", 's', Takes::Value},
       {"--snapshot", 0, Takes::FileOrDash}, {"--host", 0, Takes::Value}, {"--overwrite", 'y', Takes::Nothing},
       {"--no-overwrite", 'n', Takes::Nothing}},
      {&capture_devices::kOptions, &capture_record::kOptions, &capture_settings::kOptions});
  return table;
}

const capture_options::Program kProgram{"capvox-capture", CAPVOX_VERSION, PrintUsage};

int UsageError(const std::string& why) { return capture_options::UsageError(kProgram, why); }

// 0: run; 1: stop with success (--help, --version); 2: bad arguments (message printed).
int Parse(int argc, char** argv, Settings* s) {
  capture_options::Command cmd;
  if (int r = capture_options::Begin(argc, argv, OptionTable(), kProgram, &cmd)) return r;
  std::string why;
  bool snapshot = false;
  for (const auto& [arg, value, has_value] : cmd.options) {
    const char* v = value.c_str();
    bool ok = true;
    if (capture_options::Answers(arg, kProgram)) return 1;
    if (arg == "--seconds") {
      ok = ParseSeconds(v, &s->seconds);
      why = "--seconds needs a number of seconds from 0 to 86400, not '" + value + "'";
    } else if (arg == "--frames") {
      ok = ParseCount(v, &s->frames);
      why = "--frames needs a whole number above 0, not '" + value + "'";
    } else if (arg == "--size") {
      ok = capture_options::ParseSize(v, &s->width, &s->height);
      why = "--size needs WIDTHxHEIGHT, each from 1 to 32767, not '" + value + "'";
    } else if (arg == "--snapshot") {
      s->snapshot = value;
      s->picture = PictureOf(value);
      snapshot = true;
      ok = s->picture != Picture::None;
      why = "--snapshot writes a .png, .jpg or .jpeg file (or - for standard output), not '" + value + "'";
    } else if (arg == "--host") {
      ok = value == "console" || value == "desktop";
      s->kind = value == "desktop" ? AppKind::Desktop : AppKind::Console;
      why = "--host needs console or desktop, not '" + value + "'";
    } else if (arg == "--overwrite" || arg == "--no-overwrite") {
      s->overwrite = arg == "--overwrite";
    } else if (int r = capture_devices::Parse(arg, value, &s->devices, &why); r >= 0) {
      ok = r == 1;
    } else if (int r2 = capture_record::Parse(arg, value, &s->record, &why); r2 >= 0) {
      ok = r2 == 1;
    } else if (int r3 = capture_settings::Parse(arg, value, &s->settings, &why); r3 >= 0) {
      ok = r3 == 1;
    }
    if (!ok) return UsageError(why);
  }
  if (s->record.segment > 0 && s->record.file.empty()) return UsageError("--segment needs --record");
  // --join takes the movie to write as its one operand.
  if (!s->record.join.empty()) {
    if (cmd.operands.size() != 1) return UsageError("--join needs the chain's movie and the movie to write");
    s->record.join_out = cmd.operands.front();
    if (s->record.join_out.empty()) return UsageError("--join needs a file name to write");
  } else if (!cmd.operands.empty()) {
    return UsageError("unexpected argument '" + cmd.operands.front() + "'");
  }
  if (s->seconds < 0 && s->frames == 0) s->seconds = 3;
  // A picture of the last frame is the result of a run that makes nothing else.
  if (!snapshot && s->record.file.empty() && s->settings.save.empty()) {
    s->snapshot = "frame.png";
    s->picture = Picture::Png;
  }
  return 0;
}

// The same file named for two outputs, or an output over an input: refused before
// anything is opened. Outputs that exist are refused unless --overwrite.
int CheckFiles(const Settings& s) {
  struct Named {
    std::string what, path;
    bool output, guarded;
  };
  std::vector<Named> files;
  if (!s.snapshot.empty() && s.snapshot != "-") files.push_back({"the snapshot", s.snapshot, true, true});
  if (!s.record.file.empty()) {
    const auto rec = capture_record::Files(s.record);
    files.push_back({"the recording", rec[0], true, true});
    files.push_back({"the recording's journal", rec[1], true, false});
    for (size_t i = 2; i < rec.size(); ++i) files.push_back({"a segment", rec[i], true, true});
  }
  if (!s.settings.save.empty()) files.push_back({"--save-settings", s.settings.save, true, false});
  if (!s.settings.load.empty()) files.push_back({"--load-settings", s.settings.load, false, false});
  if (s.devices.device.rfind("file:", 0) == 0) files.push_back({"the clip", s.devices.device.substr(5), false, false});

  std::vector<fs::path> keys;
  for (const Named& f : files) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(f.path, ec), ec);
    keys.push_back(ec ? fs::path(f.path) : key);
  }
  for (size_t i = 0; i < files.size(); ++i)
    for (size_t k = 0; k < i; ++k) {
      if (keys[i] != keys[k] || (!files[i].output && !files[k].output)) continue;
      // Settings are read before they are written again.
      if (files[k].what == "--save-settings" && files[i].what == "--load-settings") continue;
      return UsageError(files[k].what + " and " + files[i].what + " are the same file, " + files[i].path);
    }
  if (s.overwrite) return 0;
  for (const Named& f : files) {
    struct stat st;
    if (!f.guarded || lstat(f.path.c_str(), &st) != 0) continue;
    std::fprintf(stderr, "capvox-capture: %s exists; -y (--overwrite) replaces it\n", f.path.c_str());
    return 1;
  }
  return 0;
}

// The picture's pixels, as the host shows them, as an opaque PNG or JPEG.
bool EncodePicture(Runtime& rt, const Object& pic, Picture kind, std::string* bytes, std::string* error) {
  const auto info = rt.picture_info(pic);
  gdImagePtr img = gdImageCreateTrueColor(info.width, info.height);
  if (!img) {
    *error = "out of memory";
    return false;
  }
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) gdImageSetPixel(img, x, y, int(rt.pixel(pic, x, y) & 0xFFFFFF));
  int size = 0;
  void* data = kind == Picture::Jpeg ? gdImageJpegPtr(img, &size, 90) : gdImagePngPtr(img, &size);
  gdImageDestroy(img);
  if (!data) {
    *error = "the picture could not be encoded";
    return false;
  }
  bytes->assign(static_cast<const char*>(data), size_t(size));
  gdFree(data);
  return true;
}

bool WriteSnapshot(const Settings& s, const std::string& bytes, std::string* error) {
  if (s.snapshot != "-") return capture_run::WriteWhole(s.snapshot, bytes, s.overwrite, error);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
  if (!ok) *error = std::strerror(errno);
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
  const bool live = isatty(STDERR_FILENO);
  int status = 0;
  {
    Object g = rt.make("CapvoxKTZ");
    auto call = [&](const char* method, std::vector<Value> args = {}) { return rt.call(g, method, args); };
    // What the devices say from here on: why one was refused, which one went away.
    capture_devices::DeviceLogMark devices_log = capture_devices::MarkDeviceLog();
    // Reports the error before closing, which answers with an error of its own.
    auto fail = [&](const char* what) {
      std::fprintf(stderr, "capvox-capture: %s failed (error %d)\n", what, LastError(rt, g));
      capture_devices::PrintDeviceMessages(&devices_log);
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
    // The camera's mode is chosen for the channel's size: the size asked for (settings
    // applied next may change it), else the camera's own, so that its frames are taken
    // as they come.
    int width = s.width, height = s.height;
    if (width <= 0 || height <= 0) {
      width = std::get<int32_t>(rt.get(g, "MaximumVideoWidth"));
      height = std::get<int32_t>(rt.get(g, "MaximumVideoHeight"));
      if (width <= 0 || height <= 0) width = 640, height = 480;
    }
    call("SetVideoChannelSize", {0, 0, width, height});
    if (!capture_settings::Prepare(rt, g, s.settings)) {
      call("Close");
      return 1;
    }
    if (!std::get<bool>(call("InitFrameBuffer", {width, height}))) return fail("making the frame buffer");

    long frames = 0;
    double fps = 0, average = 0;
    auto last_line = Clock::now();
    auto show = [&](bool final) {
      if (!final && capture_settings::Quiet(rt, g)) return;
      const std::string meter = capture_settings::Meter(rt, g) + capture_record::FrameNotes(rt, g, final);
      if (live)
        std::fprintf(stderr, "\rframes %6ld   FPS %6.2f   AverageFPS %6.2f%s\033[K%s", frames, fps, average,
                     meter.c_str(), final ? "\n" : "");
      else
        std::fprintf(stderr, "frames %ld FPS %.2f AverageFPS %.2f%s\n", frames, fps, average, meter.c_str());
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
    long before_recording = 0;  // frames of the dialog's preview are not in the movie
    if (recording.active()) {
      before_recording = frames;
      // The grabber ends the recording at the time asked, to the frame, however late
      // this loop notices that the time is up.
      if (s.frames == 0 && s.seconds > 0) rt.set(g, "MaximumRecordTime", int32_t(std::llround(s.seconds * 60)));
      if (!recording.Start(width, height)) {
        capture_devices::PrintDeviceMessages(&devices_log);
        call("Close");
        return 1;
      }
    } else if (!s.settings.dialog) {
      call("StartPreview");
      if (LastError(rt, g) != 0) return fail("starting the preview");
    }
    capture_settings::Started(rt, g);
    capture_devices::PrintMode(rt, g);
    using std::chrono::microseconds;
    // --seconds 0: a century, which is until stopped.
    const auto limit = s.frames > 0     ? microseconds(int64_t(s.frames) * 1000000 + 5000000)
                       : s.seconds > 0 ? microseconds(llround(s.seconds * 1e6))
                                       : microseconds(int64_t(100) * 365 * 86400 * 1000000);
    // What the devices say while it runs is shown as it comes. A device that went away
    // ends the run there: nothing more will come.
    std::string lost;
    rt.run_until(
        [&] {
          if (recording.active()) recording.Grow();
          capture_devices::PrintDeviceMessages(&devices_log);
          // The line goes on when frames do not: a camera that stopped is said so.
          if (Clock::now() - last_line >= std::chrono::seconds(1)) {
            last_line = Clock::now();
            show(false);
          }
          lost = capture_devices::LostDevice(devices_log);
          return capture_run::StopRequested() || (s.frames > 0 && frames >= s.frames) ||
                 (recording.active() && recording.Failed()) || !lost.empty();
        },
        limit);
    call("Stop");
    show(true);
    if (recording.active()) status = recording.Finish(frames - before_recording);
    if (!lost.empty()) {
      std::fprintf(stderr, "capvox-capture: the device %s was lost (unplugged?) after %ld frame%s%s\n", lost.c_str(),
                   frames, frames == 1 ? "" : "s",
                   recording.active() ? "; the recording holds what came before" : "");
      status = 1;
    }

    if (s.snapshot.empty()) {
      if (frames == 0) {
        std::fprintf(stderr, "capvox-capture: no frame arrived\n");
        status = 1;
      }
    } else if (frames == 0) {
      std::fprintf(stderr, "capvox-capture: no frame arrived\n");
      status = 1;
    } else {
      Value v = rt.get(g, "CurrentFrame");
      Object pic = std::holds_alternative<Object>(v) ? std::get<Object>(v) : Object();
      std::string error;
      if (!pic) {
        std::fprintf(stderr, "capvox-capture: no picture of the last frame\n");
        status = 1;
      } else if (std::string bytes; !EncodePicture(rt, pic, s.picture, &bytes, &error) ||
                                    !WriteSnapshot(s, bytes, &error)) {
        std::fprintf(stderr, "capvox-capture: cannot write %s: %s\n",
                     s.snapshot == "-" ? "the picture to standard output" : s.snapshot.c_str(), error.c_str());
        status = 1;
      } else if (s.snapshot != "-") {
        std::error_code ec;
        const auto where = fs::absolute(s.snapshot, ec);
        std::fprintf(capture_run::Results(), "wrote %s (%dx%d)\n", ec ? s.snapshot.c_str() : where.c_str(),
                     width, height);
      }
    }
    if (!capture_settings::Save(rt, g, s.settings)) status = 1;
    call("Close");
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  capture_run::InstallSignals();
  Settings s;
  switch (Parse(argc, argv, &s)) {
    case 1: return 0;
    case 2: return 2;
    default: break;
  }
  if (!s.record.repair.empty()) return capture_record::Repair(s.record.repair);
  if (!s.record.check_sync.empty()) return capture_sync::Check(s.record.check_sync);
  if (!s.record.join.empty()) {
    std::error_code ec;
    const auto key = [&](const std::string& p) { return fs::weakly_canonical(fs::absolute(p, ec), ec); };
    if (key(s.record.join) == key(s.record.join_out))
      return UsageError("--join cannot write the chain's own movie, " + s.record.join_out);
    return capture_record::Join(s.record.join, s.record.join_out, s.overwrite);
  }
  if (s.devices.list_devices || s.devices.list_controls || s.devices.list_formats) s.snapshot.clear();
  if (s.snapshot == "-") capture_run::ResultsToStderr();
  if (const int status = CheckFiles(s)) return status;
  if (!s.record.file.empty())
    capture_run::SetAbandonNote("\ncapvox-capture: abandoned; capvox-capture --repair " + s.record.file +
                                " recovers the recording\n");
  try {
    if (const int status = capture_sources::Prepare(s.devices.device); status >= 0) return status;
    return capture_run::ExitStatus(Capture(s));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capvox-capture: %s\n", e.what());
    return 1;
  }
}
