// The grabber behind the page. Everything here runs on the host's main thread,
// between timer firings of the runtime's event loop.
#include "camera.h"

#include "../capture_devices.h"
#include "../messages.h"

#include <platform/movies.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

namespace serve {

using capvox::host::Object;
using capvox::host::Value;
using Clock = std::chrono::steady_clock;
using app_messages::Explain;
namespace fs = std::filesystem;

namespace {

// The image controls as sliders, with the property of the digitizer's default.
struct Control {
  // The name is what a request sends and the label is what the page and the refusals show. The two
  // property names are read and set on the grabber as they stand.
  const char* name;
  const char* label;
  const char* property;
  const char* default_property;
};
constexpr Control kControls[] = {
    {"brightness", "Brightness", "VideoBrightness", "VideoDefaultBrightness"},
    {"contrast", "Contrast", "VideoContrast", "VideoDefaultContrast"},
    {"hue", "Hue", "VideoHue", "VideoDefaultHue"},
    {"saturation", "Saturation", "VideoSaturation", "VideoDefaultSaturation"},
    {"sharpness", "Sharpness", "VideoSharpness", "VideoDefaultSharpness"},
    {"white", "White level", "VideoWhiteLevel", "VideoDefaultWhiteLevel"},
    {"black", "Black level", "VideoBlackLevel", "VideoDefaultBlackLevel"},
};
// Both the highest value SetControl accepts and the max reported for each slider. The refusal text
// in SetControl spells the number out, so the two must change together.
constexpr int32_t kControlMax = 65535;

constexpr auto kStateEvery = std::chrono::milliseconds(100);
// Device lists are snapshots: read again now and then so a camera plugged in shows.
constexpr auto kListEvery = std::chrono::seconds(2);

// The extra text is pasted in as raw JSON, so it must begin with a comma and have its strings
// quoted already.
Reply Ok(const std::string& more = "") { return {200, "{\"ok\":true" + more + "}"}; }
Reply Refused(int status, const std::string& why) { return {status, "{\"error\":" + JsonString(why) + "}"}; }

// Accepts a number only if it fills the whole string and lies in lo..hi. errno is cleared first
// because strtol reports overflow through it and leaves it alone on success. For an empty list the
// callers pass 0 and -1, a range no number fits, so each index is refused.
std::optional<long> Whole(const std::string& s, long lo, long hi) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return std::nullopt;
  return v;
}

std::string Number(double v) {
  // JSON has no form for infinity or NaN, so those become 0.
  if (!std::isfinite(v)) return "0";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string Names(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? "," : "") + JsonString(names[i]);
  return s + "]";
}

}  // namespace

Camera::Camera(capvox::host::Runtime& rt, const Object& grabber, Frames& frames, Hub& hub, std::string folder,
               int width, int height, std::string run, bool pass_through)
    : rt_(rt), g_(grabber), frames_(frames), hub_(hub), folder_(std::move(folder)), width_(width), height_(height),
      pass_through_(pass_through), run_(std::move(run)), last_frame_(Clock::now()) {}

void Camera::Watch(SGChannel, const uint8_t* data, int32_t size, OSType codec, int16_t width, int16_t height,
                   TimeValue, void* self) {
  auto* cam = static_cast<Camera*>(self);
  cam->have_jpeg_ = codec == FourCC("jpeg") && width == cam->width_ && height == cam->height_ && size > 0 &&
                    cam->frames_.wanted();
  if (cam->have_jpeg_) cam->jpeg_.assign(data, data + size);
}

// The video channel may be another after a device or settings change.
void Camera::WatchChannel() {
  if (!pass_through_) return;
  const int32_t channel = std::get<int32_t>(rt_.get(g_, "VideoChannelHandle"));
  if (channel == watched_) return;
  watched_ = channel;
  have_jpeg_ = false;
  if (channel) CapvoxSetChannelFrameWatcher(SGChannel(channel), &Camera::Watch, this);
}

void Camera::Say(const std::string& message) {
  message_ = message;
  ++message_id_;
}

// Holds the outcome of the grabber's last operation. Callers that use the grabber again before
// reporting an error copy this value first.
int32_t Camera::LastError() { return std::get<int32_t>(rt_.get(g_, "LastError")); }

// Also restarts the picture after a recording or a failed attempt at one. The meter setting is
// applied again each time, so the user's choice in meter_ carries over.
bool Camera::Preview() {
  std::vector<Value> none;
  rt_.call(g_, "StartPreview", none);
  if (LastError() != 0) return false;
  if (sound_) rt_.set(g_, "SoundLevelMeterEnabled", meter_);
  return true;
}

bool Camera::Start() {
  std::vector<Value> none;
  if (std::get<int32_t>(rt_.get(g_, "AudioChannelHandle")) == 0) rt_.call(g_, "InitSound", none);
  sound_ = std::get<int32_t>(rt_.get(g_, "AudioChannelHandle")) != 0;
  if (!sound_) std::printf("no microphone: the page shows video only\n");
  rt_.on_event(g_, "NewFrame", [this] { OnFrame(); });
  WatchChannel();
  if (!Preview()) {
    std::fprintf(stderr, "capvox-serve: starting the preview failed: %s\n", Explain(LastError()).c_str());
    return false;
  }
  Refresh();
  Serve(true);
  return true;
}

void Camera::OnFrame() {
  ++frames_seen_;
  last_frame_ = Clock::now();
  fps_ = std::get<double>(rt_.get(g_, "FPS"));
  average_ = std::get<double>(rt_.get(g_, "AverageFPS"));
  // Nobody watching: no picture is made and nothing is encoded.
  const bool jpeg = have_jpeg_;
  have_jpeg_ = false;
  if (!frames_.wanted()) return;
  if (jpeg) {
    ++passed_;
    frames_.publish(std::move(jpeg_), frames_seen_);
    jpeg_.clear();
    return;
  }
  Value v = rt_.get(g_, "CurrentFrame");
  const Object* pic = std::get_if<Object>(&v);
  if (!pic || !*pic) return;
  const auto info = rt_.picture_info(*pic);
  pixels_.resize(size_t(info.width) * size_t(info.height));
  rt_.read_pixels(*pic, pixels_.data(), size_t(info.width));
  frames_.submit(pixels_, info.width, info.height, frames_seen_);
}

void Camera::Refresh() {
  const auto video = capture_devices::List(rt_, g_, "Video");
  devices_ = video.devices;
  device_ = video.device;
  inputs_ = video.inputs;
  input_ = video.input;
  listed_ = Clock::now();
}

bool Camera::StateDue() const { return Clock::now() - published_ >= kStateEvery; }

void Camera::Serve(bool force) {
  for (Command& c : hub_.take()) {
    Reply r;
    try {
      r = Handle(c);
    } catch (const std::exception& e) {
      r = Refused(500, e.what());
    }
    force = true;
    c.reply.set_value(std::move(r));
  }
  // A recording that stopped by itself (no space, a write refused) is ended here.
  if (!recording_.empty() && GetMoviesStickyError() != noErr) {
    const OSErr err = GetMoviesStickyError();
    const std::string name = recording_;
    const bool kept = StopRecording().json.find("\"kept\":false") == std::string::npos;
    Say("the recording " + name + " stopped: " + Explain(err) + (kept ? "" : "; it held no frame and was not kept"));
    force = true;
  }
  if (!force && !StateDue()) return;
  WatchChannel();
  if (Clock::now() - listed_ >= kListEvery) Refresh();
  hub_.publish(State());
  published_ = Clock::now();
}

void Camera::Finish() {
  finished_ = recording_;
  if (!finished_.empty())
    finished_kept_ = StopRecording().json.find("\"kept\":false") == std::string::npos;
  stopping_ = true;
  const uint64_t before = hub_.reads();
  hub_.publish(State());
  // The pages that watch poll every 250 ms: they are given the time to hear that the
  // recording they showed was finished, rather than find the server gone mid-way; as
  // many reads as there are pictures watched, or 2 s at the most.
  const size_t watching = frames_.stats().size();
  if (finished_.empty() || watching == 0) return;
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (hub_.reads() - before < watching && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

Reply Camera::Handle(Command& c) {
  if (c.action == "record") return Record(c.args["codec"]);
  if (c.action == "stop") return StopRecording();
  if (c.action == "device") return SelectDevice(c.args["index"]);
  if (c.action == "input") return SelectInput(c.args["index"]);
  if (c.action == "control") return SetControl(c.args);
  return Refused(404, "no such change: " + c.action);
}

Reply Camera::Record(const std::string& codec) {
  if (!recording_.empty()) return Refused(409, "already recording to " + recording_);
  if (!codec.empty() && codec != "jpeg" && codec != "h264") return Refused(400, "no such format: " + codec);
  // The server names the file: the time, and a number when that name is taken.
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "capvox-%Y%m%d-%H%M%S", &tm);
  std::string name, path;
  std::error_code ec;
  for (int n = 1; n < 1000; ++n) {
    name = std::string(stamp) + (n > 1 ? "-" + std::to_string(n) : "") + ".mov";
    path = (fs::path(folder_) / name).string();
    // Any entry counts, a symlink that leads nowhere too: the movie is never made
    // through one, so its name is taken.
    if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(fs::symlink_status(path + ".journal", ec))) break;
    name.clear();
  }
  if (name.empty()) return Refused(409, "no free file name for a recording in the start folder");

  auto call = [&](const char* m, std::vector<Value> args = {}) { return rt_.call(g_, m, args); };
  bool made = false;
  auto fail = [&](const std::string& what) {
    const int32_t err = LastError();
    // A start that failed leaves no stub for the page to offer.
    if (made) {
      fs::remove(path, ec);
      fs::remove(path + ".journal", ec);
    }
    Preview();
    return Refused(500, what + ": " + Explain(err));
  };
  call("SetVideoChannelSize", {0, 0, width_, height_});
  if (LastError() != 0) return fail("the camera cannot record at " + std::to_string(width_) + "x" +
                                    std::to_string(height_));
  // Stop arms the data procedure again, so the page's picture goes on while recording.
  call("Stop");
  // The format asked for, the page's each time (set while stopped); without one, what
  // the options set.
  if (!codec.empty()) {
    const bool h264 = codec == "h264";
    rt_.set(g_, "VideoCompressor", rt_.string(h264 ? "avc1" : "jpeg"));
    if (LastError() != 0) return fail("the camera cannot record " + codec);
    if (sound_) {
      std::vector<Value> format{0, 0, rt_.string("")};
      rt_.call(g_, "GetAudioInputParameters", format);  // fills the arguments
      call("SetAudioInputParameters", {16, format[1], rt_.string(h264 ? "mp4a" : "sowt")});
      if (LastError() != 0) return fail("the microphone cannot record " + codec);
    }
  }
  call("SetDataOutput", {rt_.folder_item(path), 0});
  made = fs::exists(fs::symlink_status(path, ec));
  if (LastError() != 0) return fail("the file " + name + " was refused");
  ClearMoviesStickyError();
  call("StartRecord");
  if (LastError() != 0) return fail("recording to " + name + " did not start");
  if (sound_) rt_.set(g_, "SoundLevelMeterEnabled", meter_);
  recording_ = name;
  recording_path_ = path;
  recording_since_ = Clock::now();
  std::printf("recording to %s\n", path.c_str());
  std::fflush(stdout);
  return Ok(",\"file\":" + JsonString(name));
}

Reply Camera::StopRecording() {
  if (recording_.empty()) return Refused(409, "not recording");
  std::vector<Value> none;
  rt_.call(g_, "Stop", none);
  const double seconds = std::chrono::duration<double>(Clock::now() - recording_since_).count();
  const std::string name = recording_;
  const std::string unplayable = Ended(seconds);
  if (!Preview()) return Refused(500, "the preview did not start again: " + Explain(LastError()));
  // Stopped all the same: the answer says what became of the movie.
  return Ok(",\"file\":" + JsonString(name) + ",\"seconds\":" + Number(seconds) + ",\"kept\":" +
            (unplayable.empty() ? "true" : "false") +
            (unplayable.empty() ? std::string() : ",\"note\":" + JsonString(unplayable)));
}

std::string Camera::Ended(double seconds) {
  const OSErr err = GetMoviesStickyError();
  const std::string name = recording_;
  recording_.clear();
  // What the movie holds decides whether it is offered: a start that found the disk
  // full leaves a file with no frame, which no player opens.
  int64_t frames = 0;
  std::vector<Value> none;
  Value movie = rt_.call(g_, "GetMovie", none);
  if (const Object* o = std::get_if<Object>(&movie); o && *o)
    if (Movie m = static_cast<Movie>(rt_.movie(*o))) frames = CapvoxGetMovieSampleCount(m, VideoMediaType);
  std::error_code ec;
  const auto size = fs::file_size(recording_path_, ec);
  if (frames > 0 && !ec) {
    done_.push_back({name, int64_t(size), seconds});
    hub_.add_recording({name, recording_path_});
  }
  std::printf("recorded %.1f s to %s%s\n", seconds, recording_path_.c_str(),
              err ? (" (stopped early: " + Explain(err) + ")").c_str() : "");
  std::fflush(stdout);
  if (frames > 0) return "";
  // Not one frame reached the file: there is nothing to play or to repair.
  fs::remove(recording_path_, ec);
  fs::remove(recording_path_ + ".journal", ec);
  return "the recording " + name + " holds no frame" + (err ? ": " + Explain(err) : std::string()) +
         "; nothing was kept";
}

Reply Camera::SelectDevice(const std::string& index) {
  Refresh();
  const auto i = Whole(index, 0, long(devices_.size()) - 1);
  if (!i) return Refused(400, "no device " + index);
  if (!recording_.empty()) return Refused(409, "stop the recording before changing the camera");
  rt_.set(g_, "VideoDevice", rt_.string(devices_[size_t(*i)]));
  const int32_t err = LastError();
  Refresh();
  if (err) return Refused(409, "the camera '" + devices_[size_t(*i)] + "' cannot be used: " + Explain(err));
  chosen_ = capture_devices::MarkDeviceLog();
  return Ok();
}

Reply Camera::SelectInput(const std::string& index) {
  Refresh();
  const auto i = Whole(index, 0, long(inputs_.size()) - 1);
  if (!i) return Refused(400, "no input " + index);
  rt_.set(g_, "VideoDeviceInput", int32_t(*i));
  const int32_t err = LastError();
  Refresh();
  if (err) return Refused(409, "input " + index + " was refused: " + Explain(err));
  return Ok();
}

Reply Camera::SetControl(const std::map<std::string, std::string>& args) {
  auto arg = [&](const char* k) {
    auto it = args.find(k);
    return it == args.end() ? std::string() : it->second;
  };
  const std::string name = arg("name");
  const bool reset = arg("reset") == "1";
  if (name == "meter") {
    if (!sound_) return Refused(409, "there is no microphone");
    const auto v = Whole(arg("value"), 0, 1);
    if (!v) return Refused(400, "the meter is on (1) or off (0)");
    rt_.set(g_, "SoundLevelMeterEnabled", *v == 1);
    if (const int32_t err = LastError()) return Refused(409, "the meter was refused: " + Explain(err));
    meter_ = *v == 1;
    return Ok();
  }
  for (const Control& c : kControls) {
    if (name != c.name && !(reset && name == "all")) continue;
    int32_t value;
    if (reset) {
      value = std::get<int32_t>(rt_.get(g_, c.default_property));
      if (LastError() != 0) return Refused(409, std::string(c.label) + " has no default");
    } else {
      const auto v = Whole(arg("value"), 0, kControlMax);
      if (!v) return Refused(400, std::string(c.label) + " needs a whole number from 0 to 65535");
      value = int32_t(*v);
    }
    rt_.set(g_, c.property, value);
    if (const int32_t err = LastError())
      return Refused(409, std::string(c.label) + " was refused: " + Explain(err));
    if (name != "all") return Ok();
  }
  if (reset && name == "all") return Ok();
  return Refused(400, "no control named '" + name + "'");
}

std::string Camera::State() {
  // A camera that sends nothing has no rate, whatever the last one was.
  const double since = std::chrono::duration<double>(Clock::now() - last_frame_).count();
  const bool stalled = since > std::max(2.0, average_ > 0 ? 3 / average_ : 0.0);
  std::string s = "{\"run\":" + JsonString(run_) + ",\"frames\":" + std::to_string(frames_seen_) +
                  ",\"sinceFrame\":" + Number(since) + ",\"stalled\":" + (stalled ? "true" : "false") +
                  ",\"fps\":" + Number(stalled ? 0 : fps_) +
                  ",\"averageFps\":" + Number(average_) + ",\"width\":" + std::to_string(width_) +
                  ",\"height\":" + std::to_string(height_);
  const std::string lost = capture_devices::LostDevice(chosen_);
  s += ",\"lost\":" + (lost.empty() ? std::string("null") : JsonString(lost));
  s += ",\"devices\":" + Names(devices_) + ",\"device\":" + std::to_string(device_);
  s += ",\"inputs\":" + Names(inputs_) + ",\"input\":" + std::to_string(input_);
  s += ",\"controls\":[";
  bool first = true;
  for (const Control& c : kControls) {
    const int32_t value = std::get<int32_t>(rt_.get(g_, c.property));
    if (LastError() != 0) continue;  // the digitizer has no such control
    const int32_t def = std::get<int32_t>(rt_.get(g_, c.default_property));
    const bool has_default = LastError() == 0;
    s += std::string(first ? "" : ",") + "{\"name\":\"" + c.name + "\",\"label\":\"" + c.label +
         "\",\"value\":" + std::to_string(value) + ",\"default\":" + (has_default ? std::to_string(def) : "null") +
         ",\"max\":" + std::to_string(kControlMax) + "}";
    first = false;
  }
  s += "],\"sound\":";
  if (sound_) {
    std::vector<Value> none;
    const int32_t level = std::get<int32_t>(rt_.call(g_, "GetSoundLevelMeterValue", none));
    s += "{\"level\":" + std::to_string(level) + ",\"meter\":" + (meter_ ? "true" : "false") + "}";
  } else {
    s += "null";
  }
  s += ",\"recording\":";
  if (recording_.empty())
    s += "null";
  else
    s += "{\"file\":" + JsonString(recording_) + ",\"seconds\":" +
         Number(std::chrono::duration<double>(Clock::now() - recording_since_).count()) + "}";
  s += ",\"recordings\":[";
  for (size_t i = 0; i < done_.size(); ++i)
    s += std::string(i ? "," : "") + "{\"file\":" + JsonString(done_[i].name) +
         ",\"bytes\":" + std::to_string(done_[i].bytes) + ",\"seconds\":" + Number(done_[i].seconds) + "}";
  s += "],\"streams\":{\"max\":" + std::to_string(frames_.max_clients()) +
       ",\"passedThrough\":" + std::to_string(passed_) + ",\"clients\":[";
  const auto stats = frames_.stats();
  for (size_t i = 0; i < stats.size(); ++i)
    s += std::string(i ? "," : "") + "{\"sent\":" + std::to_string(stats[i].sent) +
         ",\"dropped\":" + std::to_string(stats[i].dropped) + "}";
  s += "]},\"stopping\":";
  if (!stopping_)
    s += "null";
  else
    s += "{\"finished\":" + (finished_.empty() ? std::string("null") : JsonString(finished_)) +
         ",\"kept\":" + (finished_kept_ ? "true" : "false") + "}";
  s += ",\"message\":";
  s += message_.empty() ? std::string("null")
                        : "{\"id\":" + std::to_string(message_id_) + ",\"error\":" + JsonString(message_) + "}";
  s += "}";
  return s;
}

}  // namespace serve
