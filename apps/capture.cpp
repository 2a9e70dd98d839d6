// capvox-capture: previews the default video device through the Capvox plug-in, the
// way a host program does, shows the frame count and rates as it goes, and writes
// the last frame to a PNG.
#include "capture_devices.h"
#include "capture_files.h"
#include "capture_grabber.h"
#include "capture_record.h"
#include "capture_run.h"
#include "capture_sources.h"
#include "capture_settings.h"
#include "capture_sync.h"
#include "messages.h"

#include <capvox/host.h>

#include <gd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
    "       capvox-capture [-d NAME] [--set NAME=VALUE ...] [--load-settings FILE]\n"
    "                      -l | --list-controls | --list-formats\n"
    "       capvox-capture --repair FILE.mov | --check-sync FILE.mov\n"
    "       capvox-capture --join FILE.mov OUT.mov [-y]\n"
    "       capvox-capture -V | -h\n"
    "\n"
    "Previews the default video device (the built-in synthetic camera when no camera\n"
    "is present) and writes the last frame to a picture file.\n"
    "\n"
    "  -t, --seconds N      preview for N seconds (default 3; 0: until interrupted;\n"
    "                       q or Escape on a terminal stops it as Ctrl-C does)\n"
    "  --frames N           preview until N frames have arrived\n"
    "  -s, --size WxH       frame buffer size, each side 16 to 4096 (default the\n"
    "                       camera's own; a picture of another shape is fitted as\n"
    "                       --fit says)\n"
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

// None has two uses: no snapshot was asked for, and, as PictureOf's answer, the name has an
// extension that cannot be written.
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

// A frame buffer's sides: what a recorded movie holds at most, and a picture that shows
// something at least.
constexpr int kMinSide = 16, kMaxSide = 4096;

// Up to a frame a microsecond for the longest preview, so the time bound stays in range.
constexpr long kMaxFrames = 86400L * 1000000L;

// Leaves *out alone on failure. The upper bound matters later: 86,400,000,000 frames times
// 1,000,000 microseconds is 8.64e16, well inside the int64_t that Capture computes its time limit
// in.
bool ParseCount(const char* s, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  // strtol reports overflow only through errno, hence the reset above. end == s catches text with
  // no digits and *end catches a tail, so "10x" is refused instead of being read as 10.
  if (errno || end == s || *end || v < 1 || v > kMaxFrames) return false;
  *out = v;
  return true;
}

// The picture format a snapshot's name asks for.
Picture PictureOf(const std::string& path) {
  // Standard output has no extension to go by, so it gets PNG.
  if (path == "-") return Picture::Png;
  std::string ext = fs::path(path).extension().string();
  // The cast keeps bytes above 127 from reaching tolower as negative numbers, which is undefined.
  // "Shot.JPG" becomes ".jpg" and is written as JPEG.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".png") return Picture::Png;
  if (ext == ".jpg" || ext == ".jpeg") return Picture::Jpeg;
  return Picture::None;
}

const std::vector<capture_options::Option>& OptionTable() {
  using capture_options::Takes;
  // Built on the first call, not at program start: the option tables it points to live in other
  // source files, and C++ leaves the order in which globals of different files are constructed
  // open.
  static const std::vector<capture_options::Option> table = capture_options::Table(
      {{"--seconds", 't', Takes::Value}, {"--frames", 0, Takes::Value}, {"--size", 's', Takes::Value},
       {"--snapshot", 0, Takes::FileOrDash}, {"--host", 0, Takes::Value}, {"--overwrite", 'y', Takes::Nothing},
       {"--no-overwrite", 'n', Takes::Nothing}},
      {&capture_devices::kOptions, &capture_record::kOptions, &capture_settings::kOptions});
  return table;
}

const capture_options::Program kProgram{"capvox-capture", CAPVOX_VERSION, PrintUsage};

int UsageError(const std::string& why) { return capture_options::UsageError(kProgram, why); }

// Options that cannot act together are refused rather than one silently dropped: each
// of --repair, --check-sync and --join is a run of its own, a listing captures
// nothing, and a preview ends by time or by a count of frames, not both.
std::string Conflict(const capture_options::Command& cmd, const Settings& s) {
  auto given = [&](const char* name) {
    for (const auto& o : cmd.options)
      if (o.name == name) return true;
    return false;
  };
  std::vector<std::string> modes;
  for (const char* m : {"--repair", "--check-sync", "--join"})
    if (given(m)) modes.push_back(m);
  const bool listing = s.devices.list_devices || s.devices.list_controls || s.devices.list_formats;
  if (modes.size() > 1) return modes[0] + " and " + modes[1] + " cannot be used together; run them one at a time";
  // Any option but these belongs to a capture, whatever options are added later.
  const std::string alone[] = {"--repair", "--check-sync", "--join", "--overwrite", "--no-overwrite", "--help", "--version"};
  if (!modes.empty())
    for (const auto& o : cmd.options)
      if (std::find(std::begin(alone), std::end(alone), o.name) == std::end(alone))
        return modes[0] + " works on a movie alone; it takes no " + o.name;
  if (listing)
    for (const char* c : {"--seconds", "--frames", "--snapshot", "--record", "--save-settings", "--settings"})
      if (given(c)) return std::string("a listing (-l, --list-controls, --list-formats) captures nothing; it takes no ") + c;
  if (given("--seconds") && given("--frames")) return "--seconds and --frames cannot be used together; give one";
  return "";
}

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
      ok = capture_options::ParseSeconds(v, 86400, &s->seconds);
      why = "--seconds needs a number of seconds from 0 to 86400, not '" + value + "'";
    } else if (arg == "--frames") {
      ok = ParseCount(v, &s->frames);
      why = "--frames needs a whole number above 0, not '" + value + "'";
    } else if (arg == "--size") {
      ok = capture_options::ParseSize(v, &s->width, &s->height) && s->width >= kMinSide && s->height >= kMinSide &&
           s->width <= kMaxSide && s->height <= kMaxSide;
      why = "--size needs WIDTHxHEIGHT, each side from 16 to 4096 (what a movie holds), not '" + value + "'";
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
  if (const std::string clash = Conflict(cmd, *s); !clash.empty()) return UsageError(clash);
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

// Every file of the run, by the one rule of capture_files, before anything is opened.
int CheckFiles(const Settings& s) {
  using capture_files::Kind;
  std::vector<capture_files::File> files;
  if (!s.snapshot.empty() && s.snapshot != "-") files.push_back({"the snapshot", s.snapshot, Kind::Stream});
  if (!s.record.file.empty()) {
    const auto rec = capture_record::Files(s.record);
    files.push_back({"the recording", rec[0], Kind::Movie});
    files.push_back({"the recording's journal", rec[1], Kind::Journal});
    for (size_t i = 2; i < rec.size(); ++i) files.push_back({"a segment", rec[i], Kind::Movie});
  }
  if (!s.settings.save.empty()) files.push_back({"--save-settings", s.settings.save, Kind::Stream});
  if (!s.settings.load.empty()) files.push_back({"--load-settings", s.settings.load, Kind::Input});
  if (s.devices.device.rfind("file:", 0) == 0) files.push_back({"the clip", s.devices.device.substr(5), Kind::Input});
  return capture_files::Check(files, s.overwrite);
}

// The picture's pixels, as the host shows them, as an opaque PNG or JPEG.
bool EncodePicture(Runtime& rt, const Object& pic, Picture kind, std::string* bytes, std::string* error) {
  // Copies the picture pixel by pixel into a GD image and encodes that in memory. *bytes is
  // changed only on success.
  const auto info = rt.picture_info(pic);
  gdImagePtr img = gdImageCreateTrueColor(info.width, info.height);
  if (!img) {
    *error = "out of memory";
    return false;
  }
  // GD keeps alpha in the top byte of a true-colour pixel, with 0 meaning opaque. The mask clears
  // that byte, whatever the host put there.
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) gdImageSetPixel(img, x, y, int(rt.pixel(pic, x, y) & 0xFFFFFF));
  int size = 0;
  void* data = kind == Picture::Jpeg ? gdImageJpegPtr(img, &size, 90) : gdImagePngPtr(img, &size);
  // The image is released before the result is examined, so both outcomes free it. The encoded
  // block belongs to GD and has to go back through gdFree.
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
  if (s.snapshot != "-") return capture_files::WriteWhole(s.snapshot, bytes, s.overwrite, error);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
  if (!ok) *error = app_messages::System(errno);
  return ok;
}

// std::get throws if the property holds another type; main catches that and exits with 1.
int32_t LastError(Runtime& rt, const Object& g) { return std::get<int32_t>(rt.get(g, "LastError")); }

// What the steps of one capture share: the grabber, the size it captures at, the
// frames counted and the rates shown.
struct Run {
  Run(Runtime& rt_, const Object& g_, const Settings& s_) : rt(rt_), g(g_), s(s_) {}

  Runtime& rt;
  const Object& g;
  const Settings& s;
  // What the devices say from here on: why one was refused, which one went away.
  capture_devices::DeviceLogMark devices_log = capture_devices::MarkDeviceLog();
  const bool live = isatty(STDERR_FILENO);
  int status = 0;
  int width = 0, height = 0;
  long frames = 0;
  long before_recording = 0;  // frames of the dialog's preview are not in the movie
  double fps = 0, average = 0;
  Clock::time_point last_line = Clock::now(), last_frame = Clock::now();
  std::optional<int32_t> max_frames;  // the channel's own count, while --frames holds it at 0

  Value call(const char* method, std::vector<Value> args = {}) { return rt.call(g, method, args); }

  // Says what failed; the grabber is closed after, since Close answers with an error
  // of its own.
  int fail(const char* what) {
    std::fprintf(stderr, "capvox-capture: %s failed: %s\n", what, app_messages::Explain(LastError(rt, g)).c_str());
    capture_devices::PrintDeviceMessages(&devices_log);
    return 1;
  }

  void show(bool final) {
    if (!final && capture_settings::Quiet(rt, g)) return;
    const std::string meter = capture_settings::Meter(rt, g) + capture_record::FrameNotes(rt, g, final);
    if (live)
      std::fprintf(stderr, "\rframes %6ld   FPS %6.2f   AverageFPS %6.2f%s\033[K%s", frames, fps, average,
                   meter.c_str(), final ? "\n" : "");
    else
      std::fprintf(stderr, "frames %ld FPS %.2f AverageFPS %.2f%s\n", frames, fps, average, meter.c_str());
  }
};

// Counts the frames as they come, and ends a --frames run at its count.
void CountFrames(Run& r, capture_record::Session& recording) {
  r.last_line = r.last_frame = Clock::now();
  r.rt.on_event(r.g, "NewFrame", [&r, &recording] {
    const Settings& s = r.s;
    if (s.frames > 0 && r.frames >= s.frames) return;
    ++r.frames;
    r.last_frame = Clock::now();
    if (s.frames > 0 && r.frames == s.frames) {
      // A recording takes no frame past this one, and is stopped outside the idle
      // call that brought it, where the grabber still writes the sound up to the
      // stop. A preview stops here: the last frame stays in CurrentFrame.
      if (recording.active() && std::get<bool>(r.rt.get(r.g, "Recording"))) {
        r.max_frames = std::get<int32_t>(r.rt.get(r.g, "MaxFrameRate"));
        r.rt.set(r.g, "MaxFrameRate", int32_t(0));
      } else
        r.call("Stop");
    }
    r.fps = std::get<double>(r.rt.get(r.g, "FPS"));
    r.average = std::get<double>(r.rt.get(r.g, "AverageFPS"));
    // Plain output gets a line a second; a terminal sees every frame.
    const auto now = Clock::now();
    if (r.live || now - r.last_line >= std::chrono::seconds(1)) {
      r.last_line = now;
      r.show(false);
    }
  });
}

// The settings dialog, then the recording or the preview. -1 to go on, else the exit
// status.
int Start(Run& r, capture_record::Session& recording) {
  const Settings& s = r.s;
  // The dialog previews; a recording begins once it is closed.
  if (s.settings.dialog) {
    r.call("StartPreview");
    if (LastError(r.rt, r.g) != 0) return r.fail("starting the preview");
    if (!capture_settings::Dialog(r.rt, r.g, s.settings)) r.status = 1;
    if (recording.active()) r.call("Stop");
  }
  if (recording.active()) {
    r.before_recording = r.frames;
    // The grabber ends the recording at the time asked, to the frame, however late
    // this loop notices that the time is up.
    // A MaximumRecordTime of --set that is shorter holds.
    if (s.frames == 0 && s.seconds > 0) {
      const int32_t asked = int32_t(std::llround(s.seconds * 60));
      const int32_t set = std::get<int32_t>(r.rt.get(r.g, "MaximumRecordTime"));
      if (set <= 0 || set > asked) r.rt.set(r.g, "MaximumRecordTime", asked);
    }
    if (!recording.Start(r.width, r.height)) {
      capture_devices::PrintDeviceMessages(&r.devices_log);
      return 1;
    }
  } else if (!s.settings.dialog) {
    r.call("StartPreview");
    if (LastError(r.rt, r.g) != 0) return r.fail("starting the preview");
  }
  capture_settings::Started(r.rt, r.g);
  capture_devices::PrintMode(r.rt, r.g);
  if (!s.settings.dialog) capture_run::WatchKeys();
  return -1;
}

// How a run ended, besides its time or count.
struct Ending {
  std::string lost;  // the device that went away
  bool stalled = false;
  std::chrono::duration<double> stall{};  // how long a --frames run waits for a frame
};

// Runs until the time is up, the count is reached, a stop is asked for, the
// recording fails, the device goes away or a --frames camera stalls; then stops.
Ending Wait(Run& r, capture_record::Session& recording) {
  const Settings& s = r.s;
  using std::chrono::microseconds;
  // --seconds 0 and --frames: a century, which is until stopped.
  const auto limit = s.frames == 0 && s.seconds > 0 ? microseconds(llround(s.seconds * 1e6))
                                                     : microseconds(int64_t(100) * 365 * 86400 * 1000000);
  Ending end;
  // --frames waits as long as frames come; a camera that sends none for this long
  // (four of its frame periods, at least 10 s) ends the run, said so.
  const double rate = std::get<double>(r.rt.get(r.g, "FrameRate"));
  end.stall = std::chrono::duration<double>(std::max(10.0, rate > 0 ? 4.0 / rate : 0.0));
  // What the devices say while it runs is shown as it comes. A device that went away
  // ends the run there: nothing more will come.
  r.rt.run_until(
      [&] {
        if (recording.active()) recording.Grow();
        capture_devices::PrintDeviceMessages(&r.devices_log);
        // The line goes on when frames do not: a camera that stopped is said so.
        if (Clock::now() - r.last_line >= std::chrono::seconds(1)) {
          r.last_line = Clock::now();
          r.show(false);
        }
        end.lost = capture_devices::LostDevice(r.devices_log);
        end.stalled = s.frames > 0 && r.frames < s.frames && Clock::now() - r.last_frame > end.stall;
        return capture_run::StopRequested() || (s.frames > 0 && r.frames >= s.frames) ||
               (recording.active() && recording.Failed()) || !end.lost.empty() || end.stalled;
      },
      limit);
  r.call("Stop");
  // Saved settings keep the channel's own count of frames.
  if (r.max_frames) r.rt.set(r.g, "MaxFrameRate", *r.max_frames);
  r.show(true);
  return end;
}

// The recording finished, why a run ended short, and the picture of the last frame.
void Finish(Run& r, capture_record::Session& recording, const Ending& end) {
  const Settings& s = r.s;
  if (recording.active()) r.status = recording.Finish(r.frames - r.before_recording);
  if (!end.lost.empty()) {
    std::fprintf(stderr, "capvox-capture: the device %s was lost (unplugged?) after %ld frame%s%s\n", end.lost.c_str(),
                 r.frames, r.frames == 1 ? "" : "s",
                 recording.active() ? "; the recording holds what came before" : "");
    r.status = 1;
  }
  if (s.frames > 0 && r.frames < s.frames && r.frames > 0) {
    // Why the count was not reached, when nothing above said it.
    if (end.stalled)
      std::fprintf(stderr, "capvox-capture: %ld of the %ld frames asked for arrived; the camera sent none for %.0f s\n",
                   r.frames, s.frames, end.stall.count());
    else if (capture_run::StopRequested())
      std::fprintf(stderr, "capvox-capture: stopped after %ld of the %ld frames asked for\n", r.frames, s.frames);
    r.status = r.status ? r.status : 1;
  }

  if (r.frames == 0 && r.status != 0 && recording.active()) {
    // The recording said what went wrong.
  } else if (r.frames == 0) {
    std::fprintf(stderr, "capvox-capture: no frame arrived from %s%s; --list-devices shows the devices, "
                   "--list-formats what this one offers\n",
                   capture_devices::Text(r.rt, r.rt.get(r.g, "VideoDeviceName")).value_or("the camera").c_str(),
                   end.stalled ? (" in " + std::to_string(int(end.stall.count())) + " s").c_str() : "");
    r.status = 1;
  } else if (!s.snapshot.empty()) {
    Value v = r.rt.get(r.g, "CurrentFrame");
    Object pic = std::holds_alternative<Object>(v) ? std::get<Object>(v) : Object();
    std::string error;
    if (!pic) {
      std::fprintf(stderr, "capvox-capture: no picture of the last frame\n");
      r.status = 1;
    } else if (std::string bytes; !EncodePicture(r.rt, pic, s.picture, &bytes, &error) ||
                                  !WriteSnapshot(s, bytes, &error)) {
      std::fprintf(stderr, "capvox-capture: cannot write %s: %s\n",
                   s.snapshot == "-" ? "the picture to standard output" : s.snapshot.c_str(), error.c_str());
      r.status = 1;
    } else if (s.snapshot != "-") {
      std::error_code ec;
      const auto where = fs::absolute(s.snapshot, ec);
      std::fprintf(capture_run::Results(), "wrote %s (%dx%d)\n", ec ? s.snapshot.c_str() : where.c_str(), r.width,
                   r.height);
    }
  }
}

int Capture(const Settings& s) {
  capvox::host::Options options;
  options.kind = s.kind;
  Runtime rt(options);
  if (!capture_grabber::Load(rt)) return 1;
  Object g = rt.make("CapvoxKTZ");
  Run run(rt, g, s);
  capture_record::Session recording(rt, g, s.record);
  // Before the state above goes: the grabber's last events still reach it.
  const capture_grabber::CloseAtExit close(rt, g);
  if (const int done = capture_grabber::Open(rt, g, {s.devices, s.settings, s.width, s.height}, &run.width, &run.height);
      done >= 0)
    return done;
  CountFrames(run, recording);
  if (const int done = Start(run, recording); done >= 0) return done;
  Finish(run, recording, Wait(run, recording));
  if (!capture_settings::Save(rt, g, s.settings, s.overwrite)) run.status = 1;
  return run.status;
}

}  // namespace

int main(int argc, char** argv) {
  app_messages::SetProgramName("capvox-capture");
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
