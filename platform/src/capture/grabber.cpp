// The sequence grabber's own routines: initialising it, its channels, the GWorld it
// draws into, the data procedure and the data reference; and the lookups of grabbers
// and channels every other routine starts with. Runs, idling and storage are beside
// this file (run_control.cpp, idle.cpp, storage.cpp).
#include "capture/internal.h"

#include "qd_internal.h"
#include "trace.h"

#include <algorithm>
#include <cmath>
#include <climits>

namespace capvox::platform::capture {

// Looks up grabbers and channels by their ids and carries out the calls that set a grabber up
// before a run. Ids resolve through the shared instance and channel tables; a grabber holds its
// channels strongly, while a channel refers back weakly, so neither keeps the other alive in a
// cycle. That is why a channel's grabber must be locked and tested before use. Apart from
// SGInitialize, the grabber calls here expect an initialized grabber, and adding a channel or
// changing the data reference also needs it idle.
ComponentResult grabber_of_channel(const Channel& c, std::shared_ptr<Grabber>& g) {
  g = c.grabber.lock();
  return g && !g->closed ? noErr : badSGChannel;
}

// A channel whose grabber is already gone counts as not running.
bool grabber_running(const Channel& c) {
  auto g = c.grabber.lock();
  return g && g->mode != Mode::Idle;
}

ComponentResult new_channel(const std::shared_ptr<Grabber>& g, OSType channelType, std::shared_ptr<Channel>& out) {
  auto c = std::make_shared<Channel>();
  c->type = channelType;
  c->grabber = g;
  c->usage = seqGrabRecordUsage | seqGrabPreviewUsage;
  if (channelType == VideoMediaType) {
    if (video_sources().empty()) return noDeviceForChannel;
    c->camera = video_sources().front();
    VideoFormat f = c->camera->format();
    c->video_rect = Rect{0, 0, int16_t(f.height), int16_t(f.width)};
    // A channel starts at its camera's or clip's own rate, and follows the device's
    // until a rate is asked for.
    c->frame_rate = device_rate(*c->camera);
  } else {
    if (sound_sources().empty()) return noDeviceForChannel;
    c->microphone = sound_sources().front();
    c->num_channels = int16_t(std::clamp(c->microphone->channels(), 1, 2));
  }
  uint32_t id = channels().add(c);
  if (!id) return memFullErr;
  c->id = id;
  if (c->camera) {
    auto vd = std::make_shared<Instance>();
    vd->type = Instance::Digitizer;
    vd->device = c->camera;
    vd->owner_channel = id;
    vd->id = instances().add(vd);
    if (!vd->id) {
      channels().remove(id);
      return memFullErr;
    }
    c->digitizer = vd->id;
    count_live("component", 1);
  }
  count_live("channel", 1);
  out = std::move(c);
  return noErr;
}

// A closed grabber is refused even while its instance is still in the table. `g` is assigned only
// on success.
ComponentResult grabber_of_instance(SeqGrabComponent s, std::shared_ptr<Grabber>& g, bool needInitialized) {
  auto inst = instances().get(s);
  if (!inst || inst->type != Instance::SequenceGrabber || !inst->grabber || inst->grabber->closed)
    return static_cast<ComponentResult>(badComponentInstance);
  if (needInitialized && !inst->grabber->initialized) return cantDoThatInCurrentMode;
  g = inst->grabber;
  return noErr;
}

// `c` is assigned before the checks and may hold another grabber's channel after badSGChannel, so
// use it only on noErr.
ComponentResult find_channel_of(const std::shared_ptr<Grabber>& g, SGChannel id, std::shared_ptr<Channel>& c) {
  c = channels().get(id);
  if (!c || c->disposed || c->grabber.lock() != g) return badSGChannel;
  return noErr;
}

}  // namespace capvox::platform::capture

using namespace capvox::platform;
using namespace capvox::platform::capture;

extern "C" {

ComponentResult SGInitialize(SeqGrabComponent s) {
  PLATFORM_ENTER(ComponentResult, "SGInitialize", v(s));
  // False waives the initialized check, which would otherwise refuse the very call that sets the
  // flag.
  FIND_GRABBER(false);
  g->initialized = true;
  return noErr;
}

ComponentResult SGNewChannel(SeqGrabComponent s, OSType channelType, SGChannel* ref) {
  PLATFORM_ENTER(ComponentResult, "SGNewChannel", v(s), v(channelType), v(ref));
  FIND_GRABBER();
  if (!ref) return paramErr;
  *ref = 0;
  // new_channel treats whatever is not video as sound, so other types must be turned away here.
  if (channelType != VideoMediaType && channelType != SoundMediaType) return couldntGetRequiredComponent;
  if (g->mode != Mode::Idle) return cantDoThatInCurrentMode;
  std::shared_ptr<Channel> c;
  if (ComponentResult e = new_channel(g, channelType, c)) return e;
  g->channels.push_back(c);
  *ref = c->id;
  return noErr;
}

ComponentResult SGDisposeChannel(SeqGrabComponent s, SGChannel c) {
  PLATFORM_ENTER(ComponentResult, "SGDisposeChannel", v(s), v(c));
  FIND_GRABBER();
  auto ch = channels().get(c);
  if (!ch || ch->grabber.lock() != g) return badSGChannel;
  dispose_channel(*g, ch);
  return noErr;
}

ComponentResult SGGetIndChannel(SeqGrabComponent s, int16_t index, SGChannel* ref, OSType* chanType) {
  PLATFORM_ENTER(ComponentResult, "SGGetIndChannel", v(s), v(index), v(ref), v(chanType));
  FIND_GRABBER();
  if (!ref) return paramErr;
  // Indexes count from 1: with two channels, 1 and 2 are accepted and 2 reads channels[1].
  if (index < 1 || index > int(g->channels.size())) return paramErr;
  auto& c = g->channels[size_t(index - 1)];
  *ref = c->id;
  if (chanType) *chanType = c->type;
  return noErr;
}

ComponentResult SGSetGWorld(SeqGrabComponent s, CGrafPtr gp, GDHandle gd) {
  PLATFORM_ENTER(ComponentResult, "SGSetGWorld", v(s), v(gp), v(gd));
  FIND_GRABBER();
  // A null port means the current one. Port and device change only once the port proves to be a
  // known GWorld.
  if (!gp) gp = qd::current_port();
  qd::GWorldInfo info;
  if (!gp || !qd::info(gp, &info)) return paramErr;
  g->port = gp;
  g->device = gd;
  return noErr;
}

ComponentResult SGGetGWorld(SeqGrabComponent s, CGrafPtr* gp, GDHandle* gd) {
  PLATFORM_ENTER(ComponentResult, "SGGetGWorld", v(s), v(gp), v(gd));
  FIND_GRABBER();
  if (gp) *gp = g->port;
  if (gd) *gd = g->device;
  return noErr;
}

ComponentResult SGSetDataProc(SeqGrabComponent s, SGDataUPP proc, intptr_t refCon) {
  PLATFORM_ENTER(ComponentResult, "SGSetDataProc", v(s), v(proc), v(refCon));
  FIND_GRABBER();
  g->proc = proc;
  g->refcon = refCon;
  return noErr;
}

// An "alis" reference names the movie file, as SGSetDataOutput does; anything else,
// or seqGrabDontMakeMovie, leaves the grabber without a data output.
ComponentResult SGSetDataRef(SeqGrabComponent s, Handle dataRef, OSType dataRefType, int32_t whereFlags) {
  PLATFORM_ENTER(ComponentResult, "SGSetDataRef", v(s), v(dataRef), v(dataRefType), v(whereFlags));
  FIND_GRABBER();
  if (g->mode != Mode::Idle) return cantDoThatInCurrentMode;
  FSSpec spec{};
  std::string path;
  if (dataRef && dataRefType == rAliasType && !(whereFlags & seqGrabDontMakeMovie)) {
    Boolean changed = 0;
    if (OSErr e = ResolveAlias(nullptr, dataRef, &spec, &changed)) return e;
    char buf[PATH_MAX + 256];
    if (OSErr e = CapvoxPathFromFSSpec(&spec, buf, sizeof buf)) return e;
    path = buf;
  }
  // The grabber is first touched here, after the alias has resolved, so a failure above keeps the
  // previous reference and output whole. With seqGrabDontMakeMovie, has_data_ref can be true while
  // has_data_output is false.
  g->has_data_ref = dataRef != nullptr;
  g->data_ref_type = dataRefType;
  g->where_flags = whereFlags;
  g->has_data_output = !path.empty();
  g->data_output = spec;
  g->data_output_path = path;
  g->data_output_flags = whereFlags;
  g->data_output_spent = false;
  return noErr;
}

}  // extern "C"
