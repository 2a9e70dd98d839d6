// capvox-capture's settings options and its terminal settings dialog. The dialog is
// the platform's settings dialog as this program plays it: SGSettingsDialog calls the
// handler installed here, which reads commands from standard input and idles the
// grabber while it waits, so frames go on arriving.
#include "capture_settings.h"

#include "capture_devices.h"
#include "capture_files.h"
#include "capture_run.h"
#include "messages.h"

#include <platform/capture.h>
#include <platform/dialogs.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace capture_settings {
namespace {

using capvox::host::Object;
using capvox::host::Runtime;
using capvox::host::Value;
namespace pt = capvox::platform;

constexpr uint32_t kRawBytes = 0xFFFF;
// The longest the dialog waits for typing before it idles the grabber again, so frames and a stop
// request are looked after at least about this often.
constexpr int kWaitMs = 20;

// The property must hold an int32_t: std::get throws std::bad_variant_access for any other kind of
// value.
int32_t Int(Runtime& rt, const Object& g, const char* p) { return std::get<int32_t>(rt.get(g, p)); }

// Spells a four-character code from its highest byte down: 0x72617720 gives "raw ", with its
// trailing space. Command packs typed text the opposite way.
std::string Code(uint32_t c) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += char(c >> shift);
  return s;
}

// The image controls the dialog offers, by the names the user types.
struct Control {
  const char* name;
  // A pointer to member lets Show print and Command set the same field from one table, with no
  // switch to keep in step.
  uint16_t pt::ImageControls::*field;
};
// Show prints the controls in this order. Command tries its own words (device, input, compressor,
// rate, ok, cancel) first, so a control with one of those names could not be reached.
constexpr Control kControls[] = {
    {"brightness", &pt::ImageControls::brightness}, {"contrast", &pt::ImageControls::contrast},
    {"hue", &pt::ImageControls::hue},               {"saturation", &pt::ImageControls::saturation},
    {"sharpness", &pt::ImageControls::sharpness},   {"white", &pt::ImageControls::white_level},
    {"black", &pt::ImageControls::black_level},
};

void Show(const pt::SettingsDialog& d) {
  std::fprintf(stderr, "\nVideo settings (the preview goes on while this is open)\n");
  std::fprintf(stderr, "  device      ");
  for (size_t i = 0; i < d.devices.size(); ++i)
    std::fprintf(stderr, "%s%zu %s", i ? ", " : "", i, d.devices[i] == d.device ? ("*" + d.devices[i]).c_str()
                                                                          : d.devices[i].c_str());
  std::fprintf(stderr, "\n  input       ");
  auto inputs = d.inputs_of(d.device);
  if (inputs.empty()) std::fprintf(stderr, "(none)");
  for (size_t i = 0; i < inputs.size(); ++i)
    std::fprintf(stderr, "%s%zu %s%s", i ? ", " : "", i, int(i) == d.input ? "*" : "", inputs[i].c_str());
  std::fprintf(stderr, "\n  compressor  ");
  for (size_t i = 0; i < d.compressors.size(); ++i)
    std::fprintf(stderr, "%s%s\"%s\"", i ? ", " : "", d.compressors[i] == d.compressor ? "*" : "",
                Code(d.compressors[i]).c_str());
  std::fprintf(stderr, "\n  rate        %.2f frames per second\n ", d.frame_rate / 65536.0);
  for (auto& c : kControls) std::fprintf(stderr, " %s %u", c.name, unsigned(d.controls.*c.field));
  std::fprintf(stderr, "\nType a name and a value to change it (device by number, input by number,\n"
              "rate in frames per second, controls 0 to 65535), ok to apply, cancel to leave.\n> ");
  std::fflush(stderr);
}

// Takes the whole string or nothing: "1e3" is 1000, "12x" fails because parsing stops at the x. An
// empty string needs its own test, since strtod then stops at the terminator as it does after a
// good number. NaN would pass both range comparisons, so isfinite turns it away. *out is written
// only on success.
bool Number(const std::string& s, double lo, double hi, double* out) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Applies one command line to the dialog's values. 1: OK, -1: cancel, 0: go on.
int Command(pt::SettingsDialog& d, const std::string& line) {
  std::istringstream in(line);
  std::string name, value;
  in >> name;
  std::getline(in >> std::ws, value);
  if (name.empty()) return 0;
  if (name == "ok") return 1;
  if (name == "cancel") return -1;
  double v;
  if (name == "device") {
    // Numbered from 0, as inputs are and as --input takes them.
    if (d.devices.empty() || !Number(value, 0, double(d.devices.size() - 1), &v) || v != std::floor(v)) {
      std::fprintf(stderr, "device: a number from 0 to %zu\n", d.devices.size() - 1);
      return 0;
    }
    d.device = d.devices[size_t(v)];
    d.input = d.inputs_of(d.device).empty() ? -1 : 0;
  } else if (name == "input") {
    const auto inputs = d.inputs_of(d.device);
    if (inputs.empty() || !Number(value, 0, double(inputs.size() - 1), &v) || v != std::floor(v)) {
      std::fprintf(stderr, "input: %s\n", inputs.empty() ? "this device has none" : "a number the list shows");
      return 0;
    }
    d.input = int(v);
  } else if (name == "compressor") {
    std::string code = value;
    if (code.size() < 4) code.resize(4, ' ');  // "raw" is "raw "
    uint32_t c = 0;
    for (unsigned char ch : code) c = c << 8 | ch;
    if (code.size() != 4 || std::find(d.compressors.begin(), d.compressors.end(), c) == d.compressors.end()) {
      std::string offered;
      for (uint32_t k : d.compressors) offered += (offered.empty() ? "" : ", ") + Code(k);
      std::fprintf(stderr, "compressor: one of %s\n", offered.c_str());
      return 0;
    }
    d.compressor = c;
  } else if (name == "rate") {
    if (!Number(value, 0, 32767, &v)) {
      std::fprintf(stderr, "rate: frames per second, 0 for the device's own\n");
      return 0;
    }
    d.frame_rate = int32_t(std::lround(v * 65536.0));
  } else {
    for (auto& c : kControls)
      if (name == c.name) {
        if (!Number(value, 0, 65535, &v) || v != std::floor(v)) {
          std::fprintf(stderr, "%s: a whole number from 0 to 65535\n", c.name);
          return 0;
        }
        d.controls.*c.field = uint16_t(v);
        return 0;
      }
    std::fprintf(stderr, "unknown: %s\n", name.c_str());
  }
  return 0;
}

// Settings files are small: anything but a regular file of at most this many bytes
// is refused before it is read, so a device or a huge file cannot exhaust memory.
constexpr off_t kMaxSettingsFile = 1 << 20;

// Checks the file by name, opens it, checks it again and reads it with a bound. On failure *bytes
// is left alone and *why holds the reason.
bool ReadSettingsFile(const std::string& path, std::string* bytes, std::string* why) {
  // A device is not even opened; O_NONBLOCK: a FIFO put there since does not wait
  // for a writer.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return *why = std::strerror(errno), false;
  if (!S_ISREG(st.st_mode)) return *why = "not a regular file", false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return *why = std::strerror(errno), false;
  // The path may name another file since the first check, so the descriptor actually opened is
  // judged by itself.
  bool ok = fstat(fd, &st) == 0;
  if (!ok) *why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) ok = false, *why = "not a regular file";
  else if (st.st_size > kMaxSettingsFile) ok = false, *why = "larger than 1 MB, so not a settings file";
  // The file may grow while it is read: one byte past the limit tells.
  std::string buf(size_t(kMaxSettingsFile) + 1, '\0');
  size_t got = 0;
  // Stops at the end of the file or when the buffer, one byte larger than the limit, is full.
  while (ok && got < buf.size()) {
    const ssize_t n = read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false, *why = std::strerror(errno);
    // Zero is the end of the file and leaves ok true, so a file that shrank meanwhile is accepted
    // at the length read.
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  if (ok && got > size_t(kMaxSettingsFile)) ok = false, *why = "larger than 1 MB, so not a settings file";
  if (ok) bytes->assign(buf.data(), got);
  return ok;
}

// Plays the dialog on standard input; end of input cancels.
bool TerminalDialog(pt::SettingsDialog& d) {
  Show(d);
  // Holds a line that has not ended yet, since one read may bring part of a line or several lines.
  std::string pending;
  for (;;) {
    // A signal that stops the run leaves the dialog as cancel does.
    if (capture_run::StopRequested()) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&p, 1, kWaitMs);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout and a signal are handled alike: idle, then go round to the stop test at the top.
    if (ready <= 0) {
      d.idle();
      continue;
    }
    char buf[256];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A last line with no newline is dropped here, not run.
    if (n <= 0) {
      std::fprintf(stderr, "\n");
      return false;
    }
    pending.append(buf, size_t(n));
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Lines typed after ok or cancel in the same read are discarded with `pending`.
      if (int r = Command(d, line)) return r > 0;
      Show(d);
    }
    // Idles after input too, so a steady stream of commands cannot keep the grabber waiting.
    d.idle();
  }
}

}  // namespace

const char kUsage[] =
    "  --save-settings FILE  write the grabber's settings to FILE after the run\n"
    "  --load-settings FILE  apply settings written by --save-settings before the preview\n"
    "  --settings            open the video settings dialog in the terminal while the\n"
    "                        preview goes on (commands on standard input)\n"
    "  --sound               preview with the microphone too; the status line meters it\n";

// Each name here needs its branch in Parse, which answers -1 for names it does not know.
const std::vector<capture_options::Option> kOptions = {
    {"--save-settings", 0, capture_options::Takes::File},
    {"--load-settings", 0, capture_options::Takes::File},
    {"--settings", 0, capture_options::Takes::Nothing},
    {"--sound", 0, capture_options::Takes::Nothing},
};

int Parse(const std::string& arg, const std::string& value, Options* o, std::string* why) {
  if (arg == "--settings") return o->dialog = true, 1;
  if (arg == "--sound") return o->sound = true, 1;
  std::string* target = arg == "--save-settings" ? &o->save : arg == "--load-settings" ? &o->load : nullptr;
  if (!target) return -1;
  if (value.empty()) return *why = arg + " needs a file name", 0;
  *target = value;
  return 1;
}

bool Prepare(Runtime& rt, const Object& g, const Options& o) {
  if (o.sound && Int(rt, g, "AudioChannelHandle") == 0) {
    std::vector<Value> none;
    rt.call(g, "InitSound", none);
    if (Int(rt, g, "LastError") != 0) std::fprintf(stderr, "no microphone: previewing video only\n");
  }
  if (o.load.empty()) return true;
  std::string bytes, why;
  if (!ReadSettingsFile(o.load, &bytes, &why)) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", app_messages::ProgramName(), o.load.c_str(), why.c_str());
    return false;
  }
  rt.set(g, "Settings", rt.string(bytes, kRawBytes));
  const int32_t err = Int(rt, g, "LastError");
  if (err == -1) {
    std::fprintf(stderr, "%s: %s holds no settings (empty or malformed); nothing was applied\n", app_messages::ProgramName(),
                 o.load.c_str());
    return false;
  }
  if (err != 0) {
    std::fprintf(stderr, "%s: the grabber refused the settings in %s: %s; nothing was applied\n",
                 app_messages::ProgramName(), o.load.c_str(), app_messages::Explain(err).c_str());
    return false;
  }
  if (Int(rt, g, "VideoChannelHandle") == 0) {
    std::fprintf(stderr, "%s: the settings in %s have no video channel\n", app_messages::ProgramName(), o.load.c_str());
    return false;
  }
  std::fprintf(stderr, "applied the settings in %s\n", o.load.c_str());
  return true;
}

bool Dialog(Runtime& rt, const Object& g, const Options& o) {
  if (!o.dialog) return true;
  pt::set_settings_dialog_handler(TerminalDialog);
  std::vector<Value> none;
  rt.call(g, "AskVideoSettings", none);
  pt::set_settings_dialog_handler(nullptr);
  const int32_t err = Int(rt, g, "LastError");
  if (err == 0) {
    std::fprintf(stderr, "settings applied\n");
  } else if (err == -128) {
    std::fprintf(stderr, "settings dialog cancelled\n");
  } else {
    std::fprintf(stderr, "%s: the grabber refused the settings chosen: %s\n", app_messages::ProgramName(),
                 app_messages::Explain(err).c_str());
    return false;
  }
  return true;
}

bool Save(Runtime& rt, const Object& g, const Options& o, bool replace) {
  if (o.save.empty()) return true;
  Value v = rt.get(g, "Settings");
  const int32_t err = Int(rt, g, "LastError");
  if (!std::holds_alternative<Object>(v) || !std::get<Object>(v)) {
    std::fprintf(stderr, "%s: no settings to save: %s\n", app_messages::ProgramName(), app_messages::Explain(err).c_str());
    return false;
  }
  const std::string bytes = rt.bytes(std::get<Object>(v));
  std::string why;
  if (!capture_files::WriteWhole(o.save, bytes, replace, &why)) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", app_messages::ProgramName(), o.save.c_str(), why.c_str());
    return false;
  }
  std::fprintf(capture_run::Results(), "saved the settings to %s (%zu bytes)\n", o.save.c_str(), bytes.size());
  return true;
}

void Started(Runtime& rt, const Object& g) {
  if (Int(rt, g, "AudioChannelHandle") != 0) rt.set(g, "SoundLevelMeterEnabled", true);
}

std::string Meter(Runtime& rt, const Object& g) {
  if (Int(rt, g, "AudioChannelHandle") == 0) return "";
  std::vector<Value> none;
  const int32_t level = std::get<int32_t>(rt.call(g, "GetSoundLevelMeterValue", none));
  // The bar is in decibels below full scale, down to -48 dB, as level meters show it.
  constexpr int kWidth = 16;
  constexpr double kFloorDb = -48.0;
  // Level 255 is 0 dB. Zero has no logarithm, so it is put at the floor.
  const double db = level > 0 ? 20.0 * std::log10(level / 255.0) : kFloorDb;
  // Each mark is worth 3 dB: level 64 is about -12 dB, so (48 - 12) / 48 * 16 fills 12 marks.
  // Level 1 falls just under -48 dB and fills none.
  const int filled = std::clamp(int(std::lround((db - kFloorDb) / -kFloorDb * kWidth)), 0, kWidth);
  return "   level [" + std::string(size_t(filled), '#') + std::string(size_t(kWidth - filled), '.') + "] " +
         std::to_string(level);
}

bool Quiet(Runtime& rt, const Object& g) { return std::get<bool>(rt.get(g, "SettingsDialogOpen")); }

}  // namespace capture_settings
