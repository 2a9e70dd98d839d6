// Device lists of a channel, and selecting a channel's device and input by name and
// number: the lists of devices/sources.cpp as the SG routines hand them to host code.
// Device names are UTF-8 inside the platform and Mac Roman in every record and string
// handed out.
#include "capture/internal.h"

#include "trace.h"

#include <platform/base.h>

#include <platform/text.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <map>

namespace capvox::platform::capture {
namespace {

// Lists handed out and not yet disposed, each with the handles inside it, so that
// disposal frees what was made whatever host code wrote into the record; anything
// else given to SGDisposeDeviceList is refused instead of freed.
std::map<SGDeviceList, std::vector<Handle>>& live_lists() {
  static auto* m = new std::map<SGDeviceList, std::vector<Handle>>;
  return *m;
}

// Mac Roman bytes of a UTF-8 name; what Mac Roman cannot show becomes '?', so a name
// always has a form and its device can still be chosen by it.
std::string mac_roman(const std::string& utf8) { return text::utf8_to_mac_roman_lossy(utf8); }

void put_name(uint8_t* dst, size_t capacity, const std::string& roman) {
  size_t n = std::min(roman.size(), capacity - 1);
  dst[0] = uint8_t(n);
  std::memcpy(dst + 1, roman.data(), n);
}

ComponentResult find_channel(SGChannel id, std::shared_ptr<Channel>& c, std::shared_ptr<Grabber>* grabber = nullptr) {
  c = channels().get(id);
  if (!c || c->disposed) return badSGChannel;
  std::shared_ptr<Grabber> g;
  ComponentResult e = grabber_of_channel(*c, g);
  if (grabber) *grabber = std::move(g);
  return e;
}

Device* device_of(const Channel& c) {
  return c.is_video() ? static_cast<Device*>(c.camera.get()) : static_cast<Device*>(c.microphone.get());
}

// The channel's kind of devices, as plain device pointers in list order.
std::vector<std::shared_ptr<Device>> devices_for(const Channel& c) {
  refresh_devices();  // a real device plugged in since is listed, one pulled out is not
  std::vector<std::shared_ptr<Device>> out;
  if (c.is_video())
    for (auto& d : video_sources()) out.push_back(d);
  else
    for (auto& d : sound_sources()) out.push_back(d);
  return out;
}

Handle new_handle_from(const std::vector<uint8_t>& bytes) {
  Handle h = NewHandle(Size(bytes.size()));
  if (h && !bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
  return h;
}

void free_handles(SGDeviceList list, std::vector<Handle>& inner) {
  for (Handle h : inner) DisposeHandle(h);
  inner.clear();
  DisposeHandle(reinterpret_cast<Handle>(list));
}

// A record of `count` entries of `entry` bytes after an 8-byte head; room for one
// entry even when there are none.
Handle new_record(size_t head, size_t entry, size_t count) {
  return NewHandleClear(Size(head + entry * std::max<size_t>(1, count)));
}

ComponentResult make_input_list(const Device& d, std::vector<Handle>& inner, SGDeviceInputList* out) {
  *out = nullptr;
  std::vector<std::string> names = d.inputs();
  if (names.empty()) return noErr;
  names.resize(std::min<size_t>(names.size(), INT16_MAX));
  Handle h = new_record(offsetof(SGDeviceInputListRecord, entry), sizeof(SGDeviceInputName), names.size());
  if (!h) return memFullErr;
  inner.push_back(h);
  auto list = reinterpret_cast<SGDeviceInputList>(h);
  SGDeviceInputListRecord* r = *list;
  r->count = int16_t(names.size());
  int sel = d.input();
  r->selectedIndex = int16_t(sel >= 0 && sel < int(names.size()) ? sel : -1);
  for (size_t i = 0; i < names.size(); ++i) put_name(r->entry[i].name, sizeof(Str63), mac_roman(names[i]));
  *out = list;
  return noErr;
}

// Whether the given length-prefixed Mac Roman name names the device: its whole name,
// or the name cut to the 63 or 255 bytes that a record or a Str255 holds.
bool names_device(const uint8_t* name, const std::string& roman) {
  size_t n = name[0];
  if (n == 0) return false;
  const char* bytes = reinterpret_cast<const char*>(name + 1);
  if (n == roman.size()) return std::memcmp(bytes, roman.data(), n) == 0;
  if ((n == 63 || n == 255) && roman.size() > n) return std::memcmp(bytes, roman.data(), n) == 0;
  return false;
}

[[maybe_unused]] const bool registered = [] {
  on_reset([] {
    for (auto& [list, inner] : live_lists()) {
      free_handles(list, inner);
      count_live("devicelist", -1);
    }
    live_lists().clear();
  });
  return true;
}();

}  // namespace
}  // namespace capvox::platform::capture

using namespace capvox::platform;
using namespace capvox::platform::capture;

extern "C" {

ComponentResult SGGetChannelDeviceList(SGChannel c, int32_t selectionFlags, SGDeviceList* list) {
  PLATFORM_ENTER(ComponentResult, "SGGetChannelDeviceList", v(c), v(selectionFlags), v(list));
  if (!list) return paramErr;
  *list = nullptr;
  std::shared_ptr<Channel> ch;
  std::shared_ptr<Grabber> g;
  if (ComponentResult e = find_channel(c, ch, &g)) return e;
  std::vector<std::shared_ptr<Device>> devs = devices_for(*ch);
  devs.resize(std::min<size_t>(devs.size(), INT16_MAX));
  Handle h = new_record(offsetof(SGDeviceListRecord, entry), sizeof(SGDeviceName), devs.size());
  if (!h) return memFullErr;
  auto result = reinterpret_cast<SGDeviceList>(h);
  SGDeviceListRecord* r = *result;
  r->selectedIndex = -1;
  const Device* current = device_of(*ch);
  // Checked devices: unavailable too where another grabber streams from the camera.
  auto usable = [&](const Device& d) {
    return d.available() && !(ch->is_video() && camera_busy(*g, static_cast<const VideoSource&>(d)));
  };
  std::vector<Handle> inner;
  ComponentResult err = noErr;
  for (size_t i = 0; i < devs.size() && err == noErr; ++i) {
    const Device& d = *devs[i];
    SGDeviceName& e = r->entry[i];
    put_name(e.name, sizeof(Str63), mac_roman(d.name()));
    e.flags = d.flags();
    if (!(selectionFlags & sgDeviceListDontCheckAvailability) && !usable(d))
      e.flags |= sgDeviceNameFlagDeviceUnavailable;
    if (selectionFlags & sgDeviceListWithIcons) {
      std::vector<uint8_t> icon = d.icon();
      if (!icon.empty()) {
        e.icon = new_handle_from(icon);
        if (e.icon)
          inner.push_back(e.icon);
        else
          err = memFullErr;
      }
    }
    if (err == noErr && (selectionFlags & sgDeviceListIncludeInputs)) err = make_input_list(d, inner, &e.inputs);
    r->count = int16_t(i + 1);
    if (&d == current) r->selectedIndex = int16_t(i);
  }
  if (err != noErr) {
    free_handles(result, inner);
    return err;
  }
  live_lists()[result] = std::move(inner);
  count_live("devicelist", 1);
  *list = result;
  return noErr;
}

ComponentResult SGDisposeDeviceList(SeqGrabComponent s, SGDeviceList list) {
  record("SGDisposeDeviceList", {v(s), v(list)});
  if (!list) return nilHandleErr;
  auto it = live_lists().find(list);
  if (it == live_lists().end()) return paramErr;
  free_handles(list, it->second);
  live_lists().erase(it);
  count_live("devicelist", -1);
  auto inst = instances().get(s);
  if (!inst || inst->type != Instance::SequenceGrabber) return static_cast<ComponentResult>(badComponentInstance);
  return noErr;
}

ComponentResult SGSetChannelDevice(SGChannel c, StringPtr name) {
  PLATFORM_ENTER(ComponentResult, "SGSetChannelDevice", v(c), v(name));
  if (!name) return paramErr;
  std::shared_ptr<Channel> ch;
  std::shared_ptr<Grabber> g;
  if (ComponentResult e = find_channel(c, ch, &g)) return e;
  std::shared_ptr<Device> found;
  for (auto& d : devices_for(*ch))
    if (names_device(name, mac_roman(d->name()))) {
      found = d;
      break;
    }
  // "file:PATH" names a clip: the camera already playing that file, else a new one.
  const std::string wanted(reinterpret_cast<const char*>(name + 1), name[0]);
  if (!found && ch->is_video() && wanted.rfind(kClipDevicePrefix, 0) == 0) {
    found = clip_camera(text::mac_roman_to_utf8(wanted.substr(std::strlen(kClipDevicePrefix))));
    if (!found) return fnfErr;
  }
  if (!found || !found->available() || (found->flags() & sgDeviceNameFlagDeviceUnavailable)) return noDeviceForChannel;
  if (found.get() == device_of(*ch)) return noErr;
  if (ch->is_video()) {
    auto cam = std::static_pointer_cast<VideoSource>(found);
    if (camera_busy(*g, *cam)) return busy_answer(*cam);
    // The new camera's rate is its own, unless one was asked for.
    const Fixed rate = ch->rate_asked ? ch->frame_rate : device_rate(*cam);
    // The run goes on from the new camera, in the mode a run's start would give it. It
    // is started before the old one stops, so that one that cannot start (pulled out,
    // taken) leaves the channel as it was.
    if (ch->run.streaming) {
      if (OSErr e = start_camera(*g, *ch, *cam, rate)) return e;
      ch->camera->stop();
    }
    // The digitizer instance stays the channel's; it now answers for the new camera.
    if (auto vd = instances().get(ch->digitizer)) vd->device = cam;
    // From the last frame delivered at that rate, as a rate set while running.
    set_frame_rate(*ch, ch->rate_asked ? ch->frame_rate : device_rate(*cam));
    ch->camera = cam;
    VideoFormat f = cam->format();
    ch->video_rect = Rect{0, 0, int16_t(f.height), int16_t(f.width)};
  } else {
    if (grabber_running(*ch)) return cantDoThatInCurrentMode;
    ch->microphone = std::static_pointer_cast<SoundSource>(found);
  }
  return noErr;
}

ComponentResult SGSetChannelDeviceInput(SGChannel c, int16_t input) {
  PLATFORM_ENTER(ComponentResult, "SGSetChannelDeviceInput", v(c), v(input));
  std::shared_ptr<Channel> ch;
  if (ComponentResult e = find_channel(c, ch)) return e;
  return device_of(*ch)->select_input(input);
}

ComponentResult SGGetChannelDeviceAndInputNames(SGChannel c, StringPtr deviceName, StringPtr inputName,
                                                int16_t* inputNumber) {
  PLATFORM_ENTER(ComponentResult, "SGGetChannelDeviceAndInputNames", v(c), v(deviceName), v(inputName),
                 v(inputNumber));
  std::shared_ptr<Channel> ch;
  if (ComponentResult e = find_channel(c, ch)) return e;
  const Device& d = *device_of(*ch);
  std::vector<std::string> inputs = d.inputs();
  int sel = d.input();
  bool has = sel >= 0 && sel < int(inputs.size());
  if (deviceName) put_name(deviceName, sizeof(Str255), mac_roman(d.name()));
  if (inputName) put_name(inputName, sizeof(Str255), has ? mac_roman(inputs[size_t(sel)]) : std::string());
  if (inputNumber) *inputNumber = int16_t(has ? sel : -1);
  return noErr;
}

}  // extern "C"
