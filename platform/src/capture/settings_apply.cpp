// The settings routines: the grabber's or one channel's settings saved as user data and
// applied from it. Applying a grabber's settings makes its channels anew.
#include "capture/channel_settings.h"

#include "trace.h"

#include <platform/settings.h>

#include <algorithm>

namespace capvox::platform::capture::settings {

// Cannot fail for values check() passed, but for a device refusing its input or its
// controls: what asks the device comes first, so a refusal leaves the channel's own
// values as they were.
OSErr apply(Channel& c, const Values& v) {
  for (const Setting& s : kSettings)
    if (s.to_device && s.carried(c.is_video()))
      if (OSErr e = s.to_device(c, v)) return e;
  for (const Setting& s : kSettings)
    if (s.to_channel && s.carried(c.is_video())) s.to_channel(c, v);
  return noErr;
}

// Not while a movie is being recorded: ending the run would end the movie, and
// starting again would begin another in its place.
bool making_movie(const Grabber& g) { return g.mode == Mode::Record && g.recorder; }

// Applies with the grabber between runs; a running one starts again as it was.
OSErr apply_between_runs(Grabber& g, Channel& c, const Values& v) {
  if (making_movie(g)) return cantDoThatInCurrentMode;
  Mode mode = g.mode;
  if (OSErr e = stop_run(g)) return e;
  OSErr e = apply(c, v);
  // A camera that cannot start again (busy, unplugged) leaves the grabber idle: said.
  OSErr restarted = start_run(g, mode);
  return e ? e : restarted;
}

}  // namespace capvox::platform::capture::settings

using namespace capvox::platform;
using namespace capvox::platform::capture;
using namespace capvox::platform::capture::settings;

extern "C" {

ComponentResult SGGetSettings(SeqGrabComponent s, UserData* ud, int32_t flags) {
  PLATFORM_ENTER(ComponentResult, "SGGetSettings", v(s), v(ud), v(flags));
  FIND_GRABBER();
  if (!ud) return paramErr;
  *ud = nullptr;
  UserDataItems items;
  for (auto& c : g->channels) items.push_back({kSettingsChannelAtom, flatten_user_data(items_of(values_of(*c)))});
  return new_user_data(std::move(items), ud);
}

ComponentResult SGSetSettings(SeqGrabComponent s, UserData ud, int32_t flags) {
  PLATFORM_ENTER(ComponentResult, "SGSetSettings", v(s), v(ud), v(flags));
  FIND_GRABBER();
  const UserDataItems* items = user_data_items(ud);
  if (!items) return paramErr;
  std::vector<Values> wanted;
  for (auto& it : *items) {
    if (it.type != kSettingsChannelAtom) return paramErr;
    UserDataItems inner;
    if (!parse_user_data(it.data.data(), it.data.size(), 2, &inner)) return paramErr;
    auto type = std::find_if(inner.begin(), inner.end(), [](auto& i) { return i.type == kType; });
    if (type == inner.end() || type->data.size() != 4) return paramErr;
    Values v;
    if (OSErr e = default_values(Reader(type->data).u32(), v)) return e;
    // A device named there that is not present leaves the channel on the device the
    // k-th old channel of its type was on (the one host code chose), not the first one.
    const size_t rank = size_t(std::count_if(wanted.begin(), wanted.end(), [&](auto& w) { return w.type == v.type; }));
    size_t seen = 0;
    for (auto& old : g->channels)
      if (old->type == v.type && seen++ == rank) {
        const Values own = values_of(*old);
        if (v.type == VideoMediaType) {
          v.camera = own.camera, v.video_rect = own.video_rect, v.controls = own.controls;
        } else {
          v.microphone = own.microphone, v.num_channels = own.num_channels;
        }
        v.input = own.input;
        break;
      }
    if (OSErr e = read_items(inner, v)) return e;
    wanted.push_back(std::move(v));
  }
  if (making_movie(*g)) return cantDoThatInCurrentMode;
  Mode mode = g->mode;
  if (OSErr e = stop_run(*g)) return e;
  std::vector<std::shared_ptr<Channel>> made;
  OSErr err = noErr;
  for (auto& v : wanted) {
    std::shared_ptr<Channel> c;
    if ((err = new_channel(g, v.type, c))) break;
    made.push_back(c);
    if ((err = apply(*c, v))) break;
  }
  if (err) {
    for (auto& c : made) dispose_channel(*g, c);
  } else {
    // Outputs are no part of settings: the k-th new channel of a type keeps the output
    // the k-th old one of that type was bound to, so recording goes where it went.
    for (size_t i = 0; i < made.size(); ++i) {
      size_t rank = size_t(std::count_if(made.begin(), made.begin() + long(i),
                                         [&](auto& m) { return m->type == made[i]->type; }));
      for (auto& old : g->channels)
        if (old->type == made[i]->type && rank-- == 0) {
          made[i]->output = old->output;
          break;
        }
    }
    while (!g->channels.empty()) dispose_channel(*g, g->channels.front());
    g->channels = std::move(made);
  }
  OSErr restarted = start_run(*g, mode);
  return err ? err : restarted;
}

ComponentResult SGGetChannelSettings(SeqGrabComponent s, SGChannel c, UserData* ud, int32_t flags) {
  PLATFORM_ENTER(ComponentResult, "SGGetChannelSettings", v(s), v(c), v(ud), v(flags));
  FIND_GRABBER();
  if (!ud) return paramErr;
  *ud = nullptr;
  FIND_CHANNEL_OF();
  return new_user_data(items_of(values_of(*ch)), ud);
}

ComponentResult SGSetChannelSettings(SeqGrabComponent s, SGChannel c, UserData ud, int32_t flags) {
  PLATFORM_ENTER(ComponentResult, "SGSetChannelSettings", v(s), v(c), v(ud), v(flags));
  FIND_GRABBER();
  FIND_CHANNEL_OF();
  const UserDataItems* items = user_data_items(ud);
  if (!items) return paramErr;
  Values v = values_of(*ch);
  if (v.type == VideoMediaType) v.fit = kCapvoxFitBars;  // its item is written only for another fit
  if (OSErr e = read_items(*items, v)) return e;
  return apply_between_runs(*g, *ch, v);
}

}  // extern "C"
