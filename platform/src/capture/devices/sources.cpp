// The device lists as the grabber sees them: real devices (V4L2 cameras, ALSA inputs),
// then the movie cameras put first by name, the synthetic devices, and the movie
// cameras added after them. Real devices are scanned for when a list is first needed,
// unless the process asks for the test platform (CAPVOX_TEST_PLATFORM=1) or a test
// resets the platform: then only the devices a test scripts are listed. Back-ends of
// real devices register a scan (backend.h); the synthetic devices and the movie
// cameras are made here, from their back-ends' factories.
#include "capture/devices/sources.h"

#include "capture/devices/backend.h"
#include "capture/devices/movie_file.h"
#include "capture/devices/synthetic.h"

#include <platform/camera_modes.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace capvox::platform::capture {
namespace {

// The back-ends of real devices, each by its scan, in the order they registered.
struct Backends {
  std::vector<std::pair<const char*, VideoScan>> video;
  std::vector<std::pair<const char*, SoundScan>> sound;
};
Backends& backends() {
  static auto* b = new Backends;
  return *b;
}

std::vector<void (*)()>& device_list_listeners() {
  static auto* l = new std::vector<void (*)()>;
  return *l;
}

bool test_platform_asked() {
  const char* e = std::getenv("CAPVOX_TEST_PLATFORM");
  return e && *e && std::strcmp(e, "0") != 0;
}

// The parts the lists are made of, in the order they are listed.
struct DeviceLists {
  bool real = !test_platform_asked();
  bool scanned = false;  // real devices looked for since they were switched on
  std::vector<std::shared_ptr<VideoSource>> real_video;
  std::vector<std::shared_ptr<SoundSource>> real_sound;
  std::vector<std::shared_ptr<VideoSource>> first_video, last_video;  // movie cameras
  // The defaults (made on first use and at every reset) or what a test scripted.
  std::vector<std::shared_ptr<VideoSource>> synthetic_video;
  std::vector<std::shared_ptr<SoundSource>> synthetic_sound;
  bool defaults_made = false;
  std::map<std::string, std::weak_ptr<VideoSource>> clips;  // by the file's real path
  std::shared_ptr<VideoSource> default_video;  // made the default by name: ahead of all
  std::shared_ptr<SoundSource> default_sound;
  // The lists handed out: rebuilt only when a part changed (see combine).
  std::vector<std::shared_ptr<VideoSource>> video;
  std::vector<std::shared_ptr<SoundSource>> sound;
};
DeviceLists& lists() {
  static auto* l = new DeviceLists;
  return *l;
}

// What was said about devices, for device_messages() and lost_devices().
struct DeviceLog {
  std::vector<std::string> messages;
  std::vector<std::string> lost;  // names of devices that went away while in use
  bool to_stderr = false;
};
DeviceLog& log_state() {
  static auto* l = new DeviceLog;
  return *l;
}

// The devices listed when no test scripts others: a 640x480 camera at 30 frames a
// second and a 44.1 kHz microphone, each with the sync marker among its inputs.
void make_default_devices() {
  DeviceLists& l = lists();
  l.synthetic_video = {make_synthetic_camera(
      {"Capvox Test Camera", 0, {"Colour bars", "Gradient", kSyncMarkerInput}, 0, 640, 480, 30.0})};
  l.synthetic_sound = {
      make_synthetic_microphone({"Capvox Test Microphone", 0, {"Tone", kSyncMarkerInput}, 0, 44100, 440.0, 0.5})};
  l.defaults_made = true;
}

// The parts in order, `first` ahead of them; rebuilt only when something changed, so a
// reference into the list stays good while it does not.
template <typename T>
const std::vector<std::shared_ptr<T>>& combine(std::vector<std::shared_ptr<T>>& cache, const std::shared_ptr<T>& first,
                                               std::initializer_list<const std::vector<std::shared_ptr<T>>*> parts) {
  size_t n = 0;
  bool same = true;
  auto visit = [&](auto&& f) {
    if (first) f(first);
    for (auto* p : parts)
      for (auto& d : *p)
        if (d != first) f(d);
  };
  visit([&](const std::shared_ptr<T>& d) { same = same && n < cache.size() && cache[n] == d, ++n; });
  if (same && n == cache.size()) return cache;
  cache.clear();
  visit([&](const std::shared_ptr<T>& d) { cache.push_back(d); });
  return cache;
}

template <typename T>
bool in(const std::shared_ptr<T>& d, std::initializer_list<const std::vector<std::shared_ptr<T>>*> parts) {
  for (auto* p : parts)
    if (std::find(p->begin(), p->end(), d) != p->end()) return true;
  return false;
}

// Keeps the objects of devices still present, so a channel's device stays the same.
void rescan() {
  DeviceLists& o = lists();
  if (!o.real) return;
  o.scanned = true;
  std::vector<std::shared_ptr<VideoSource>> video;
  for (auto& [name, scan] : backends().video) {
    auto found = scan(o.real_video);
    video.insert(video.end(), found.begin(), found.end());
  }
  std::vector<std::shared_ptr<SoundSource>> sound;
  for (auto& [name, scan] : backends().sound) {
    auto found = scan(o.real_sound);
    sound.insert(sound.end(), found.begin(), found.end());
  }
  o.real_video = std::move(video);
  o.real_sound = std::move(sound);
}

}  // namespace

bool register_video_backend(const char* name, VideoScan scan) {
  backends().video.emplace_back(name, scan);
  return true;
}
bool register_sound_backend(const char* name, SoundScan scan) {
  backends().sound.emplace_back(name, scan);
  return true;
}

const std::vector<std::shared_ptr<VideoSource>>& video_sources() {
  DeviceLists& o = lists();
  if (!o.defaults_made) make_default_devices();
  if (o.real && !o.scanned) rescan();
  // A default that is no longer listed (scripted away, unplugged) is forgotten.
  if (o.default_video && !in(o.default_video, {&o.real_video, &o.first_video, &o.synthetic_video, &o.last_video}))
    o.default_video.reset();
  return combine(o.video, o.default_video, {&o.real_video, &o.first_video, &o.synthetic_video, &o.last_video});
}

const std::vector<std::shared_ptr<SoundSource>>& sound_sources() {
  DeviceLists& o = lists();
  if (!o.defaults_made) make_default_devices();
  if (o.real && !o.scanned) rescan();
  if (o.default_sound && !in(o.default_sound, {&o.real_sound, &o.synthetic_sound})) o.default_sound.reset();
  return combine(o.sound, o.default_sound, {&o.real_sound, &o.synthetic_sound});
}

std::vector<std::shared_ptr<VideoSource>>& synthetic_video_list() {
  video_sources();
  return lists().synthetic_video;
}
std::vector<std::shared_ptr<SoundSource>>& synthetic_sound_list() {
  sound_sources();
  return lists().synthetic_sound;
}

void reset_devices() {
  DeviceLists& o = lists();
  o.real = false;
  o.scanned = false;
  o.real_video.clear();
  o.real_sound.clear();
  o.first_video.clear();
  o.clips.clear();
  o.last_video.clear();
  o.default_video.reset();
  o.default_sound.reset();
  log_state().messages.clear();
  log_state().lost.clear();
  make_default_devices();
  devices_changed();
}

std::shared_ptr<VideoSource> clip_camera(const std::string& path) {
  DeviceLists& o = lists();
  if (char* real = realpath(path.c_str(), nullptr)) {
    auto it = o.clips.find(real);
    std::free(real);
    if (it != o.clips.end())
      if (auto cam = it->second.lock())
        if (in(cam, {&o.first_video, &o.last_video})) return cam;
  }
  std::string error;
  if (add_movie_camera(path, {}, &error) < 0) {
    device_log("cannot play " + error);
    return nullptr;
  }
  return o.last_video.back();
}

void refresh_devices() {
  if (!lists().real) return;
  rescan();
  devices_changed();
}

void on_devices_changed(void (*listener)()) { device_list_listeners().push_back(listener); }

void devices_changed() {
  for (auto* listener : device_list_listeners()) listener();
}

void device_log(const std::string& message) {
  DeviceLog& l = log_state();
  if (l.messages.size() < 1000) l.messages.push_back(message);
  if (l.to_stderr) std::fprintf(stderr, "capvox: %s\n", message.c_str());
}

void device_lost(const std::string& name, const std::string& message) {
  DeviceLog& l = log_state();
  if (l.lost.size() < 1000) l.lost.push_back(name);
  device_log(message);
}

void set_real_devices(bool on) {
  DeviceLists& o = lists();
  o.real = on;
  if (on) {
    rescan();
  } else {
    o.scanned = false;
    o.real_video.clear();
    o.real_sound.clear();
  }
  devices_changed();
}

bool set_default_video(const std::string& name) {
  auto& list = video_sources();
  auto it = std::find_if(list.begin(), list.end(), [&](auto& d) { return d->name() == name; });
  if (it == list.end()) return false;
  lists().default_video = *it;
  devices_changed();
  return true;
}

bool set_default_sound(const std::string& name) {
  auto& list = sound_sources();
  auto it = std::find_if(list.begin(), list.end(), [&](auto& d) { return d->name() == name; });
  if (it == list.end()) return false;
  lists().default_sound = *it;
  devices_changed();
  return true;
}

}  // namespace capvox::platform::capture

namespace capvox::platform {

using namespace capvox::platform::capture;

void refresh_real_devices() { refresh_devices(); }

int add_movie_camera(const std::string& path, const MovieCamera& how, std::string* error) {
  MovieCameraOptions options{how.paced, how.loop, how.fps, [](const std::string& name) {
                               for (auto& d : video_sources())
                                 if (d->name() == name) return true;
                               return false;
                             }};
  auto cam = make_movie_camera(path, options, error);
  if (!cam) return -1;
  DeviceLists& o = lists();
  (how.first ? o.first_video : o.last_video).push_back(cam);
  if (char* real = realpath(path.c_str(), nullptr)) {
    o.clips.emplace(real, cam);  // the first camera of a file answers for its file: name
    std::free(real);
  }
  devices_changed();
  auto& list = video_sources();
  return int(std::find(list.begin(), list.end(), cam) - list.begin());
}

std::vector<DeviceInfo> video_device_info() {
  std::vector<DeviceInfo> out;
  for (auto& d : video_sources()) {
    VideoFormat f = d->format();
    out.push_back({d->name(), d->flags(), d->inputs(), d->input(), f.width, f.height, f.fps, d->describe()});
  }
  return out;
}

std::vector<DeviceInfo> sound_device_info() {
  std::vector<DeviceInfo> out;
  for (auto& d : sound_sources())
    out.push_back({d->name(), d->flags(), d->inputs(), d->input(), 0, 0, 0, d->describe()});
  return out;
}

std::vector<std::string> device_messages() { return log_state().messages; }
std::vector<std::string> lost_devices() { return log_state().lost; }
void print_device_messages(bool on) { log_state().to_stderr = on; }

namespace {
std::shared_ptr<capture::VideoSource> video_device_named(const std::string& name) {
  for (auto& d : capture::video_sources())
    if (d->name() == name) return d;
  return nullptr;
}
}  // namespace

std::string video_device_modes(const std::string& name) {
  auto d = video_device_named(name);
  return d ? d->modes() : std::string();
}

std::string video_device_mode(const std::string& name) {
  auto d = video_device_named(name);
  return d ? d->mode() : std::string();
}

bool set_video_device_pixel_format(const std::string& name, const std::string& fourcc) {
  auto d = video_device_named(name);
  if (!d) return false;
  // Four characters, short codes padded with spaces ("Y16" is "Y16 "); "-BE" sets
  // the top bit, V4L2's mark of the big-endian form.
  std::string code = fourcc;
  uint32_t big = 0;
  if (code.size() > 3 && code.compare(code.size() - 3, 3, "-BE") == 0) {
    code.erase(code.size() - 3);
    big = 1u << 31;
  }
  if (code.empty()) return !big && d->request_pixel_format(0);
  if (code.size() > 4) return false;
  code.resize(4, ' ');
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(code[size_t(i)]);
  return d->request_pixel_format(v | big);
}

}  // namespace capvox::platform
