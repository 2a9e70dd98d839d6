// The host programs' device options, through the plug-in's device lists, device and
// input properties, image controls and channel parameters.
#include "capture_devices.h"

#include <platform/camera_modes.h>
#include <platform/capture.h>
#include <platform/devices.h>
#include <platform/text.h>
#include <platform/types.h>

#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace capture_devices {

namespace {

// A pipe whose reading end is closed: poll says so with POLLERR.
bool ReaderGone(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

}  // namespace

using capvox::host::Object;
using capvox::host::Runtime;
using capvox::host::Value;

const char kUsage[] =
    "  -l, --list-devices   list the video and sound devices with their inputs, and exit\n"
    "  -d, --device NAME    video device to use; file:PATH plays a clip (a .mov or .avi\n"
    "                       with MJPEG video, a .mov or .mp4 with H.264, or a raw\n"
    "                       .mjpeg stream) as the camera\n"
    "  --input N|NAME       input of the video device, by number (from 0) or name\n"
    "  --audio-device NAME  sound device to use\n"
    "  --audio-input N|NAME input of the sound device, by number (from 0) or name\n"
    "  --list-controls      list image controls and channel parameters, and exit\n"
    "  --list-formats       list the video device's formats, sizes and rates, and exit\n"
    "  --pixel-format CODE  capture in that format of the video device, e.g. NV12 (as\n"
    "                       --list-formats shows it) instead of the one it would choose\n"
    "  --set NAME=VALUE     set an image control or channel parameter before the preview\n"
    "                       (repeatable; NAME as --list-controls shows it)\n"
    "  --codec NAME         the movie's video: h264, jpeg (default), raw, 2vuy or yuvs;\n"
    "                       short for --set VideoCompressor=CODE\n"
    "  --fit MODE           a size of another shape than the camera's picture: bars\n"
    "                       (default: the whole picture at its own aspect, black bars\n"
    "                       above and below or at the sides), crop (filled, the middle\n"
    "                       kept) or stretch (width and height scaled apart)\n";

const std::vector<capture_options::Option> kOptions = {
    {"--list-devices", 'l', capture_options::Takes::Nothing},
    {"--list-controls", 0, capture_options::Takes::Nothing},
    {"--list-formats", 0, capture_options::Takes::Nothing},
    {"--device", 'd', capture_options::Takes::Value},
    {"--input", 0, capture_options::Takes::Value},
    {"--audio-device", 0, capture_options::Takes::Value},
    {"--audio-input", 0, capture_options::Takes::Value},
    {"--pixel-format", 0, capture_options::Takes::Value},
    {"--set", 0, capture_options::Takes::Value},
    {"--codec", 0, capture_options::Takes::Value},
    {"--fit", 0, capture_options::Takes::Value},
};

int Parse(const std::string& arg, const std::string& value, Options* o, std::string* why) {
  if (arg == "--list-devices") return o->list_devices = true, 1;
  if (arg == "--list-controls") return o->list_controls = true, 1;
  if (arg == "--list-formats") return o->list_formats = true, 1;
  std::string* target = arg == "--device" ? &o->device
                        : arg == "--input" ? &o->input
                        : arg == "--audio-device" ? &o->audio_device
                        : arg == "--audio-input"  ? &o->audio_input
                        : arg == "--pixel-format" ? &o->pixel_format
                                                  : nullptr;
  if (arg == "--codec") {
    static const std::pair<const char*, const char*> kCodecs[] = {
        {"h264", "avc1"}, {"avc1", "avc1"}, {"jpeg", "jpeg"}, {"raw", "raw "}, {"2vuy", "2vuy"}, {"yuvs", "yuvs"}};
    for (const auto& [name, code] : kCodecs)
      if (value == name) return o->sets.emplace_back("VideoCompressor", code), 1;
    return *why = "--codec is one of h264, jpeg, raw, 2vuy, yuvs; not '" + value + "'", 0;
  }
  if (arg == "--fit") {
    static const std::pair<const char*, int32_t> kFits[] = {
        {"bars", kCapvoxFitBars}, {"crop", kCapvoxFitCrop}, {"stretch", kCapvoxFitStretch}};
    for (const auto& [name, fit] : kFits)
      if (value == name) return o->fit = fit, 1;
    return *why = "--fit is one of bars, crop, stretch; not '" + value + "'", 0;
  }
  if (!target && arg != "--set") return -1;
  if (target) {
    if (value.empty()) return *why = arg + " needs a name that is not empty", 0;
    *target = value;
    return 1;
  }
  const size_t eq = value.find('=');
  if (eq == std::string::npos || eq == 0) return *why = "--set needs NAME=VALUE, not '" + value + "'", 0;
  o->sets.emplace_back(value.substr(0, eq), value.substr(eq + 1));
  return 1;
}

// Gives nullopt for nil or a value that is not an object, which callers can tell from an empty
// string. Only MacRoman text is converted to UTF-8; bytes in other encodings are returned as they
// are.
std::optional<std::string> Text(Runtime& rt, const Value& v) {
  const Object* o = std::get_if<Object>(&v);
  if (!o || !*o) return std::nullopt;
  std::string bytes = rt.bytes(*o);
  if (rt.encoding(*o) != kREALEncodingMacRoman) return bytes;
  return capvox::platform::text::mac_roman_to_utf8(bytes);
}

namespace {

// An empty Object stands for nil or a value of another type, so callers can test the result
// directly.
Object AsObject(const Value& v) { return std::holds_alternative<Object>(v) ? std::get<Object>(v) : Object(); }
// For properties known to be 32-bit integers; std::get throws on a value of another type.
int32_t Int(Runtime& rt, const Object& o, const char* p) { return std::get<int32_t>(rt.get(o, p)); }
int32_t LastError(Runtime& rt, const Object& g) { return Int(rt, g, "LastError"); }
Object Item(Runtime& rt, const Object& list, int32_t i) {
  std::vector<Value> args{i};
  return AsObject(rt.call(list, "Item", args));
}
std::string NameOf(Runtime& rt, const Object& item) { return Text(rt, rt.get(item, "Name")).value_or(""); }

// Builds the list used in error messages: two names give 'A', 'B' and no names give none.
std::string Quoted(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "'" : ", '") + n + "'";
  return s;
}

// The device list of one channel ("Video" or "Audio"), or nil.
Object DeviceList(Runtime& rt, const Object& g, const char* kind) {
  std::vector<Value> none;
  return AsObject(rt.call(g, std::string(kind) + "DeviceList", none));
}

// The names are copied into strings before the list is closed, so the result does not depend on
// the list object.
std::vector<std::string> DeviceNames(Runtime& rt, const Object& g, const char* kind) {
  std::vector<std::string> names;
  Object list = DeviceList(rt, g, kind);
  if (!list) return names;
  for (int32_t i = 0, n = Int(rt, list, "Count"); i < n; i++)
    if (Object d = Item(rt, list, i)) names.push_back(NameOf(rt, d));
  std::vector<Value> none;
  rt.call(list, "Close", none);
  return names;
}

// Inputs of the channel's selected device, in order.
std::vector<std::string> InputNames(Runtime& rt, const Object& g, const char* kind) {
  // Inputs hang off a device, so the selected device is looked up first. Without a device or
  // inputs the result is empty, and the list is still closed. The device and input handles go out
  // of scope before that Close.
  std::vector<std::string> names;
  Object list = DeviceList(rt, g, kind);
  if (!list) return names;
  if (Object device = Item(rt, list, Int(rt, list, "Selected")))
    if (Object inputs = AsObject(rt.get(device, "Inputs")))
      for (int32_t i = 0, n = Int(rt, inputs, "Count"); i < n; i++)
        if (Object in = Item(rt, inputs, i)) names.push_back(NameOf(rt, in));
  std::vector<Value> none;
  rt.call(list, "Close", none);
  return names;
}

}  // namespace

// Collects names and selected positions in one pass as plain strings and numbers, so the caller
// holds no plug-in objects afterwards. A missing list gives a Listing with its initial values.
Listing List(Runtime& rt, const Object& g, const char* kind) {
  Listing l;
  Object list = DeviceList(rt, g, kind);
  if (!list) return l;
  for (int32_t i = 0, n = Int(rt, list, "Count"); i < n; i++)
    if (Object d = Item(rt, list, i)) l.devices.push_back(NameOf(rt, d));
  l.device = Int(rt, list, "Selected");
  if (Object device = Item(rt, list, l.device))
    if (Object inputs = AsObject(rt.get(device, "Inputs"))) {
      for (int32_t i = 0, n = Int(rt, inputs, "Count"); i < n; i++)
        if (Object in = Item(rt, inputs, i)) l.inputs.push_back(NameOf(rt, in));
      l.input = Int(rt, inputs, "Selected");
    }
  std::vector<Value> none;
  rt.call(list, "Close", none);
  return l;
}

namespace {

int SelectDevice(Runtime& rt, const Object& g, const char* kind, const char* what, const std::string& name) {
  // The name as the list spells it, matched exactly, else without regard to case.
  const std::vector<std::string> names = DeviceNames(rt, g, kind);
  std::string listed = name;
  if (std::find(names.begin(), names.end(), name) == names.end())
    for (const auto& n : names)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) {
        listed = n;
        break;
      }
  rt.set(g, std::string(kind) + "Device", rt.string(listed));
  const int32_t err = LastError(rt, g);
  if (err == 0) return -1;
  if (std::find(names.begin(), names.end(), listed) == names.end())
    std::fprintf(stderr, "%s: no %s device '%s'; the %s devices are: %s\n", app_messages::ProgramName(), what, name.c_str(),
                 what, Quoted(names).c_str());
  else
    std::fprintf(stderr, "%s: the %s device '%s' cannot be used: %s; the %s devices are: %s\n", app_messages::ProgramName(), what,
                 listed.c_str(), app_messages::Explain(err).c_str(), what, Quoted(names).c_str());
  return 2;
}

// `kind` "Video" or "Audio"; `what` names the device in messages.
int SelectInput(Runtime& rt, const Object& g, const char* kind, const char* what, const std::string& input) {
  const std::vector<std::string> names = InputNames(rt, g, kind);
  std::string listed;
  for (size_t i = 0; i < names.size(); i++) listed += (i ? ", " : "") + std::to_string(i) + " '" + names[i] + "'";
  if (listed.empty()) listed = "none";
  int index = -1;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(input.c_str(), &end, 10);
  if (!errno && end != input.c_str() && !*end) {
    if (n >= 0 && n < long(names.size())) index = int(n);
  } else {
    for (size_t i = 0; i < names.size() && index < 0; i++)
      if (names[i] == input) index = int(i);
    for (size_t i = 0; i < names.size() && index < 0; i++)
      if (strcasecmp(names[i].c_str(), input.c_str()) == 0) index = int(i);
  }
  if (index < 0) {
    std::fprintf(stderr, "%s: the %s device has no input '%s'; its inputs are: %s\n", app_messages::ProgramName(), what,
                 input.c_str(), listed.c_str());
    return 2;
  }
  rt.set(g, std::string(kind) + "DeviceInput", index);
  if (const int32_t err = LastError(rt, g)) {
    std::fprintf(stderr, "%s: input %d was refused: %s; the inputs are: %s\n", app_messages::ProgramName(), index,
                 app_messages::Explain(err).c_str(), listed.c_str());
    return 2;
  }
  return -1;
}

void ListDevices(Runtime& rt, const Object& g, const char* kind, const char* title, bool channel) {
  std::printf("%s devices:\n", title);
  Object list = channel ? DeviceList(rt, g, kind) : Object();
  if (!list) {
    std::printf("  none (%s)\n", channel ? app_messages::Explain(LastError(rt, g)).c_str()
                                          : "no sound device could be opened");
    return;
  }
  const int32_t count = Int(rt, list, "Count"), selected = Int(rt, list, "Selected");
  if (count <= 0) std::printf("  none\n");
  for (int32_t i = 0; i < count; i++) {
    Object d = Item(rt, list, i);
    if (!d) continue;
    const std::string name = Text(rt, rt.get(d, "Name")).value_or("(no name)");
    const bool available = std::get<bool>(rt.get(d, "DeviceAvailable"));
    std::printf("  %s %s%s\n", i == selected ? "*" : " ", name.c_str(), available ? "" : "  [unavailable]");
    Object inputs = AsObject(rt.get(d, "Inputs"));
    const int32_t n = inputs ? Int(rt, inputs, "Count") : 0;
    if (n <= 0) std::printf("        (no inputs)\n");
    for (int32_t k = 0; k < n; k++) {
      Object in = Item(rt, inputs, k);
      const std::string input = in ? Text(rt, rt.get(in, "Name")).value_or("(no name)") : "?";
      std::printf("      %s %d %s\n", k == Int(rt, inputs, "Selected") ? "*" : " ", k, input.c_str());
    }
  }
  std::vector<Value> none;
  rt.call(list, "Close", none);
}

// The image controls and channel parameters the tool knows, by their property names.
enum class Kind { Level, Gamma, Integer, Rate, Hertz, Seconds, Code };
// The kind settles both what the property holds and how its text is read. Level and Integer are
// whole 32-bit numbers, Gamma and Seconds are 16.16 fixed point in a 32-bit integer, Rate and
// Hertz are doubles, and Code is a four-character string. A wrong kind makes std::get throw in
// Show.
struct Control {
  const char* property;
  Kind kind;
  bool settable;
  const char* default_property;  // the digitizer's default, if it reports one
};
// Rows are listed in this order, and Prepare stores the earlier values by row position. A row with
// settable false is shown but refused by --set.
const Control kControls[] = {
    {"VideoBrightness", Kind::Level, true, "VideoDefaultBrightness"},
    {"VideoContrast", Kind::Level, true, "VideoDefaultContrast"},
    {"VideoHue", Kind::Level, true, "VideoDefaultHue"},
    {"VideoSaturation", Kind::Level, true, "VideoDefaultSaturation"},
    {"VideoSharpness", Kind::Level, true, "VideoDefaultSharpness"},
    {"VideoWhiteLevel", Kind::Level, true, "VideoDefaultWhiteLevel"},
    {"VideoBlackLevel", Kind::Level, true, "VideoDefaultBlackLevel"},
    {"VideoGammaRed", Kind::Gamma, true, nullptr},
    {"VideoGammaGreen", Kind::Gamma, true, nullptr},
    {"VideoGammaBlue", Kind::Gamma, true, nullptr},
    {"VideoCompressor", Kind::Code, true, nullptr},
    {"FrameRate", Kind::Rate, true, nullptr},
    {"MaxFrameRate", Kind::Integer, true, nullptr},
    {"RequestedDataRate", Kind::Integer, true, nullptr},
    {"VideoPlayFlags", Kind::Integer, true, nullptr},
    {"VideoUsage", Kind::Integer, true, nullptr},
    {"VideoTimeScale", Kind::Integer, false, nullptr},
    {"MaximumVideoWidth", Kind::Integer, false, nullptr},
    {"MaximumVideoHeight", Kind::Integer, false, nullptr},
    {"VideoLeft", Kind::Integer, false, nullptr},
    {"VideoTop", Kind::Integer, false, nullptr},
    {"VideoWidth", Kind::Integer, false, nullptr},
    {"VideoHeight", Kind::Integer, false, nullptr},
    {"VideoChannelLeft", Kind::Integer, false, nullptr},
    {"VideoChannelTop", Kind::Integer, false, nullptr},
    {"VideoChannelWidth", Kind::Integer, false, nullptr},
    {"VideoChannelHeight", Kind::Integer, false, nullptr},
    {"MaximumRecordTime", Kind::Integer, true, nullptr},
    {"AudioVolume", Kind::Integer, true, nullptr},
    {"AudioPlayFlags", Kind::Integer, true, nullptr},
    {"AudioUsage", Kind::Integer, true, nullptr},
    {"AudioTimeScale", Kind::Integer, false, nullptr},
    {"AudioInputRate", Kind::Hertz, true, nullptr},
    {"SoundRecordChunkSize", Kind::Seconds, true, nullptr},
    {"DataRate", Kind::Integer, false, nullptr},
};

// Decides which controls need the sound channel, going by name alone. DataRate is compared in
// full, so RequestedDataRate stays a video control. A new sound property whose name starts
// differently has to be added here.
bool IsAudio(const Control& c) {
  const std::string p = c.property;
  return p.starts_with("Audio") || p.starts_with("Sound") || p == "DataRate";
}

const Control* FindControl(const std::string& name) {
  // Case is ignored, so "videohue" finds VideoHue. The pointer refers to the static table and
  // stays valid.
  for (const Control& c : kControls)
    if (strcasecmp(c.property, name.c_str()) == 0) return &c;
  return nullptr;
}

std::string Show(Runtime& rt, const Control& c, const Value& v) {
  char buf[64];
  switch (c.kind) {
    case Kind::Gamma:
    case Kind::Seconds:
      // Dividing by 65536 undoes the 16.16 scaling: 65536 shows as 1.0000 and 144179 as 2.2000.
      std::snprintf(buf, sizeof buf, "%.4f", std::get<int32_t>(v) / 65536.0);
      return buf;
    case Kind::Rate:
    case Kind::Hertz:
      std::snprintf(buf, sizeof buf, "%.4f", std::get<double>(v));
      return buf;
    case Kind::Code:
      return Text(rt, v).value_or("(none)");
    default:
      return std::to_string(std::get<int32_t>(v));
  }
}

// What the platform call behind the property can hold: the volume is signed 16-bit
// (8.8, 256 full), counts and times are not negative (-1: no limit of frames).
std::pair<long long, long long> Range(const Control& c) {
  const std::string p = c.property;
  // Asked only for Level and Integer controls, as ParseValue deals with the other kinds itself.
  // Both ends lie within 32 bits, which is what makes the narrowing cast there lossless.
  if (c.kind == Kind::Level) return {0, 65535};
  if (p == "AudioVolume") return {INT16_MIN, INT16_MAX};
  if (p == "MaxFrameRate") return {-1, INT32_MAX};
  if (p == "RequestedDataRate" || p == "MaximumRecordTime") return {0, INT32_MAX};
  return {INT32_MIN, INT32_MAX};
}

// The value the control takes from the text, or nullopt (with the reason).
std::optional<Value> ParseValue(Runtime& rt, const Control& c, const std::string& text, std::string* why) {
  // On failure *why holds the end of a sentence, which Apply prints as "NAME needs ..., not
  // 'TEXT'", so each reason has to read on from "needs".
  char* end = nullptr;
  errno = 0;
  if (c.kind == Kind::Code) {
    // The length is counted in bytes and nothing is trimmed, so a code padded with a blank needs
    // that blank in the argument.
    if (text.size() != 4) {
      *why = "a four-character code";
      return std::nullopt;
    }
    return Value(rt.string(text));
  }
  if (c.kind == Kind::Rate || c.kind == Kind::Hertz || c.kind == Kind::Gamma || c.kind == Kind::Seconds) {
    const double d = std::strtod(text.c_str(), &end);
    // Covers empty text, trailing characters, "nan" and "inf". An overflow turns into infinity and
    // is caught here as well.
    if (end == text.c_str() || *end || !std::isfinite(d)) {
      *why = "a number";
      return std::nullopt;
    }
    if (c.kind == Kind::Rate) {
      if (d < 0 || d >= 32768) {
        *why = "a rate from 0 to below 32768 (0: as fast as the device)";
        return std::nullopt;
      }
      return Value(d);
    }
    if (c.kind == Kind::Hertz) {
      if (!(d >= 1 && d < 65536)) {
        *why = "a rate in hertz from 1 to below 65536";
        return std::nullopt;
      }
      return Value(d);
    }
    // Gamma and seconds are both 16.16, above 0 and at most 10.
    if (!(d > 0 && d <= 10)) {
      *why = c.kind == Kind::Gamma ? "a gamma above 0 and at most 10" : "seconds above 0 and at most 10";
      return std::nullopt;
    }
    // Scaled to 16.16 and rounded: 2.2 becomes 144179, and the largest value, 10, becomes 655360.
    return Value(int32_t(std::lround(d * 65536.0)));
  }
  const long long n = std::strtoll(text.c_str(), &end, 10);
  const auto [lo, hi] = Range(c);
  // Parsing in long long lets a number such as 3000000000 be read in full and then refused by the
  // range, where 32 bits would overflow. errno catches text too long even for that.
  if (errno || end == text.c_str() || *end || n < lo || n > hi) {
    *why = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return std::nullopt;
  }
  return Value(int32_t(n));
}

// Whether the device has the control: a digitizer without it answers digiUnimpErr.
bool Offered(Runtime& rt, const Object& g, const Control& c) {
  if (c.kind != Kind::Level && c.kind != Kind::Gamma) return true;
  rt.get(g, c.property);
  return LastError(rt, g) != digiUnimpErr;
}

std::string OfferedNames(Runtime& rt, const Object& g) {
  std::string s;
  for (const Control& c : kControls)
    if ((c.kind == Kind::Level || c.kind == Kind::Gamma) && Offered(rt, g, c))
      s += (s.empty() ? "" : ", ") + std::string(c.property);
  return s.empty() ? "none" : s;
}

std::string SettableNames() {
  std::string s;
  for (const Control& c : kControls)
    if (c.settable) s += (s.empty() ? "" : ", ") + std::string(c.property);
  return s;
}

int Apply(Runtime& rt, const Object& g, const std::string& name, const std::string& text, bool sound) {
  const Control* c = FindControl(name);
  if (!c || !c->settable) {
    std::fprintf(stderr, "%s: %s '%s'; what --set can change: %s\n", app_messages::ProgramName(),
                 c ? "cannot set the read-only" : "no setting named", name.c_str(), SettableNames().c_str());
    return 2;
  }
  if (IsAudio(*c) && !sound) {
    std::fprintf(stderr, "%s: %s needs a sound device, and none could be opened\n", app_messages::ProgramName(), c->property);
    return 2;
  }
  std::string why;
  const std::optional<Value> v = ParseValue(rt, *c, text, &why);
  if (!v) {
    std::fprintf(stderr, "%s: %s needs %s, not '%s'\n", app_messages::ProgramName(), c->property, why.c_str(), text.c_str());
    return 2;
  }
  rt.set(g, c->property, *v);
  if (const int32_t err = LastError(rt, g)) {
    std::string accepted;
    if (err == noCodecErr) accepted = std::string("; the compressors are ") + app_messages::Compressors();
    else if (err == digiUnimpErr) accepted = "; the controls this device has: " + OfferedNames(rt, g);
    else if (c->kind == Kind::Hertz)
      accepted = std::string("; the rates taken are the device's own and ") + app_messages::SoundRates();
    else if (c->kind == Kind::Rate) accepted = "; --list-formats shows the device's rates";
    std::fprintf(stderr, "%s: %s=%s was refused: %s%s\n", app_messages::ProgramName(), c->property, text.c_str(),
                 app_messages::Explain(err).c_str(), accepted.c_str());
    return 2;
  }
  return -1;
}

void ListControls(Runtime& rt, const Object& g, const std::vector<std::string>& before, bool sound) {
  std::printf("%-22s %-14s %s\n", "NAME", "VALUE", "DEFAULT");
  for (size_t i = 0; i < std::size(kControls); i++) {
    const Control& c = kControls[i];
    if (IsAudio(c) && !sound) {
      std::printf("%-22s %-14s %s\n", c.property, "(no sound)", "");
      continue;
    }
    if (!Offered(rt, g, c)) {
      std::printf("%-22s %-14s %s\n", c.property, "(none)", "  (the device has no such control)");
      continue;
    }
    const std::string value = Show(rt, c, rt.get(g, c.property));
    // The digitizer's own default where it reports one; otherwise what the channel
    // had before --set.
    std::string def = before[i];
    if (c.default_property) def = std::to_string(Int(rt, g, c.default_property));
    const std::string p = c.property;
    const char* note = !c.settable ? "  (read only)" : "";
    // The source's size in the camera's mode of the moment (capture picks the mode for
    // --size when it starts), not the largest it has.
    if (p == "MaximumVideoWidth" || p == "MaximumVideoHeight")
      note = "  (read only; the camera's mode now: --list-formats shows every size)";
    std::printf("%-22s %-14s %s%s\n", c.property, value.c_str(), def.c_str(), note);
  }
}

// --fit, when given, on the grabber's video channel (that of the loaded settings, too);
// false, said on stderr, when the channel refuses it.
bool ApplyFit(Runtime& rt, const Object& g, const Options& o) {
  if (o.fit < 0) return true;
  const int32_t channel = Int(rt, g, "VideoChannelHandle");
  const ComponentResult err = channel ? CapvoxSetChannelFit(SGChannel(channel), o.fit) : noDeviceForChannel;
  if (err == noErr) return true;
  std::fprintf(stderr, "%s: the picture cannot be fitted as --fit asks: %s\n", app_messages::ProgramName(),
               app_messages::Explain(int32_t(err)).c_str());
  return false;
}

}  // namespace

int Prepare(Runtime& rt, const Object& g, const Options& o, const std::function<int()>& between) {
  std::vector<Value> none;
  bool needSound = !o.audio_device.empty() || !o.audio_input.empty() || o.list_devices || o.list_controls;
  for (const auto& [name, value] : o.sets)
    if (const Control* c = FindControl(name)) needSound = needSound || IsAudio(*c);
  bool sound = false;
  if (needSound) {
    rt.call(g, "InitSound", none);
    sound = LastError(rt, g) == 0;
  }

  if (!o.device.empty())
    if (int r = SelectDevice(rt, g, "Video", "video", o.device); r >= 0) return r;
  if (!o.input.empty())
    if (int r = SelectInput(rt, g, "Video", "video", o.input); r >= 0) return r;
  if (!o.audio_device.empty() || !o.audio_input.empty()) {
    if (!sound) {
      std::fprintf(stderr, "%s: no sound device could be opened: %s\n", app_messages::ProgramName(),
                   app_messages::Explain(LastError(rt, g)).c_str());
      return 2;
    }
    if (!o.audio_device.empty())
      if (int r = SelectDevice(rt, g, "Audio", "sound", o.audio_device); r >= 0) return r;
    if (!o.audio_input.empty())
      if (int r = SelectInput(rt, g, "Audio", "sound", o.audio_input); r >= 0) return r;
  }

  if (!o.pixel_format.empty()) {
    const std::string name = Text(rt, rt.get(g, "VideoDeviceName")).value_or("");
    if (!capvox::platform::set_video_device_pixel_format(name, o.pixel_format)) {
      std::fprintf(stderr, "%s: %s offers no pixel format '%s' that can be converted (--list-formats shows what it offers)\n",
                   app_messages::ProgramName(), name.c_str(), o.pixel_format.c_str());
      return 2;
    }
  }

  if (between)
    if (int r = between(); r >= 0) return r;
  // Loaded settings make the channels anew, with or without sound.
  sound = Int(rt, g, "AudioChannelHandle") != 0;

  if (!ApplyFit(rt, g, o)) return 2;

  std::vector<std::string> before;
  if (o.list_controls)
    for (const Control& c : kControls)
      before.push_back(IsAudio(c) && !sound ? "" : Offered(rt, g, c) ? Show(rt, c, rt.get(g, c.property)) : "");
  for (const auto& [name, value] : o.sets)
    if (int r = Apply(rt, g, name, value, sound); r >= 0) return r;

  // A reader that leaves early is met by the check at the end, not by a signal that
  // would end the program before it (capvox-view does not ignore it otherwise).
  if (o.list_devices || o.list_controls || o.list_formats) std::signal(SIGPIPE, SIG_IGN);
  if (o.list_formats) {
    const std::string name = Text(rt, rt.get(g, "VideoDeviceName")).value_or("");
    const std::string modes = capvox::platform::video_device_modes(name);
    const std::string mode = capvox::platform::video_device_mode(name);
    if (!modes.empty())
      std::fputs(modes.c_str(), stdout);
    else
      std::printf("%s has one mode%s%s\n", name.c_str(), mode.empty() ? "" : ": ", mode.c_str());
  }
  if (o.list_devices) {
    ListDevices(rt, g, "Video", "Video", true);
    ListDevices(rt, g, "Audio", "Sound", sound);
  }
  if (o.list_controls) {
    if (o.list_devices) std::printf("\n");
    ListControls(rt, g, before, sound);
  }
  if (!(o.list_devices || o.list_controls || o.list_formats)) return -1;
  // A listing that cannot be written is a failure (a full disk), but a pipe its reader
  // closed is not: `| head -1` took what it wanted. Whether a write met the closed end
  // depends on buffering (line by line in capvox-serve) and on the listing's length, so
  // the pipe itself is asked, and every program answers alike.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !ReaderGone(STDOUT_FILENO)) {
    std::fprintf(stderr, "%s: cannot write the listing to standard output: %s\n", app_messages::ProgramName(),
                 app_messages::System(errno).c_str());
    return 1;
  }
  return 0;
}

void PrintMode(Runtime& rt, const Object& g) {
  const std::string name = Text(rt, rt.get(g, "VideoDeviceName")).value_or("");
  const std::string mode = capvox::platform::video_device_mode(name);
  // Prints nothing when the device has no name or no mode to tell. The line goes to standard
  // error, leaving standard output to a picture written there.
  if (name.empty() || mode.empty()) return;
  const int input = std::get<int32_t>(rt.get(g, "VideoDeviceInput"));
  std::fprintf(stderr, "%s, input %d: %s\n", name.c_str(), input, mode.c_str());
}

// Remembers how long both logs are now; entries from these positions onwards count as new.
DeviceLogMark MarkDeviceLog() {
  return {capvox::platform::device_messages().size(), capvox::platform::lost_devices().size()};
}

void PrintDeviceMessages(DeviceLogMark* since) {
  const auto messages = capvox::platform::device_messages();
  for (size_t i = since->messages; i < messages.size(); ++i)
    if (i == 0 || messages[i] != messages[i - 1]) std::fprintf(stderr, "%s: %s\n", app_messages::ProgramName(), messages[i].c_str());
  since->messages = messages.size();
}

// Returns the first device lost since the mark, or an empty string. The mark is not moved, so
// repeated polls keep giving the same answer.
std::string LostDevice(const DeviceLogMark& since) {
  const auto lost = capvox::platform::lost_devices();
  return since.lost < lost.size() ? lost[since.lost] : std::string();
}

}  // namespace capture_devices
