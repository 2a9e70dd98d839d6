// Component Manager: the registered components (the sequence grabber and one video
// digitizer per video device) and their open instances.
#include "capture/internal.h"

#include "movie/recorder.h"
#include "trace.h"

#include <algorithm>

namespace capvox::platform::capture {
namespace {

struct ComponentInfo {
  ComponentDescription desc;
  Instance::Type type;
  // Weak, so an entry does not keep its device alive; OpenComponent locks it and returns 0 if the
  // device has gone. Empty for the grabber.
  std::weak_ptr<VideoSource> device;
};

void list_digitizers();

// Ids go into both the table and `order`, and devices_changed takes them out of both, so the two
// stay in step.
struct Registry {
  Table<ComponentInfo> table{Kind::Component};
  std::vector<uint32_t> order;  // FindNextComponent walks this
  uint32_t grabber = 0;
};

Registry& registry() {
  static auto* r = new Registry;
  if (!r->grabber) {
    auto info = std::make_shared<ComponentInfo>(
        ComponentInfo{{SeqGrabComponentType, 0, kAppleManufacturer, 0, 0}, Instance::SequenceGrabber, {}});
    r->grabber = r->table.add(info);
    r->order.push_back(r->grabber);
    list_digitizers();
  }
  return *r;
}

// A zero type, subtype or manufacturer in `want` matches anything. Flags are compared only under
// the mask: with mask 3 and wanted flags 1, flags of 5 match (5 & 3 is 1) and flags of 2 do not.
bool matches(const ComponentDescription& have, const ComponentDescription& want) {
  return (!want.componentType || want.componentType == have.componentType) &&
         (!want.componentSubType || want.componentSubType == have.componentSubType) &&
         (!want.componentManufacturer || want.componentManufacturer == have.componentManufacturer) &&
         ((have.componentFlags & want.componentFlagsMask) == (want.componentFlags & want.componentFlagsMask));
}

void reset_capture() {
  for (auto& [id, inst] : instances().items()) {
    if (inst->type == Instance::SequenceGrabber) (void)close_grabber(*inst);
  }
  for (auto& [id, inst] : instances().items()) {
    instances().remove(id);
    count_live("component", -1);
  }
  for (auto& [id, c] : channels().items()) {
    channels().remove(id);
    count_live("channel", -1);
  }
  counters() = {};
  reset_devices();
}

// One digitizer component per video device, in the lists' order.
void list_digitizers() {
  Registry& r = registry();
  for (auto it = r.order.begin(); it != r.order.end();) {
    auto info = r.table.get(*it);
    if (info && info->type == Instance::Digitizer) {
      r.table.remove(*it);
      it = r.order.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& dev : video_sources()) {
    auto vd = std::make_shared<ComponentInfo>(ComponentInfo{
        {videoDigitizerComponentType, FourCC("synt"), FourCC("cpvx"), 0, 0}, Instance::Digitizer, dev});
    r.order.push_back(r.table.add(vd));
  }
}

[[maybe_unused]] const bool registered = [] {
  on_reset(reset_capture);
  on_devices_changed(list_digitizers);
  return true;
}();

}  // namespace

Table<Instance>& instances() {
  static auto* t = new Table<Instance>(Kind::Instance);
  return *t;
}
Table<Channel>& channels() {
  static auto* t = new Table<Channel>(Kind::Channel);
  return *t;
}

uint32_t sequence_grabber_component() { return registry().grabber; }

void dispose_channel(Grabber& g, const std::shared_ptr<Channel>& c) {
  c->disposed = true;
  close_sound_driver(*c);
  if (c->run.streaming) {
    c->run.streaming = false;
    if (c->camera) c->camera->stop();
    if (c->microphone) c->microphone->stop();
  }
  if (c->digitizer && instances().remove(c->digitizer)) count_live("component", -1);
  c->digitizer = 0;
  if (channels().remove(c->id)) count_live("channel", -1);
  std::erase(g.channels, c);
}

// A running grabber is stopped first, as SGStop stops it: a movie being recorded
// takes in what came since the last idle and is finished, so closing loses nothing,
// and its error is answered.
ComponentResult close_grabber(Instance& inst) {
  Grabber& g = *inst.grabber;
  const ComponentResult stopped = stop_run(g);
  g.closed = true;
  g.mode = Mode::Idle;
  g.proc = nullptr;
  const ComponentResult finished = finish_recording(g);
  dispose_outputs(g);
  while (!g.channels.empty()) dispose_channel(g, g.channels.back());
  return stopped ? stopped : finished;
}

Grabber::~Grabber() = default;

}  // namespace capvox::platform::capture

using namespace capvox::platform;
using namespace capvox::platform::capture;

extern "C" {

// Passing each result back in walks the list: with a grabber and digitizers A and B, a search for
// digitizers gives A from 0, B from A, then 0.
Component FindNextComponent(Component aComponent, ComponentDescription* looking) {
  if (enter("FindNextComponent", {v(aComponent), v(looking)})) return 0;  // a fault finds nothing
  if (!looking) return 0;
  Registry& r = registry();
  auto it = r.order.begin();
  if (aComponent) {
    it = std::find(r.order.begin(), r.order.end(), aComponent);
    // An id no longer listed, such as a digitizer dropped by devices_changed, ends the search
    // rather than restarting it.
    if (it == r.order.end()) return 0;
    ++it;
  }
  for (; it != r.order.end(); ++it) {
    auto info = r.table.get(*it);
    if (info && matches(info->desc, *looking)) return *it;
  }
  return 0;
}

int32_t CountComponents(ComponentDescription* looking) {
  if (enter("CountComponents", {v(looking)})) return 0;
  if (!looking) return 0;
  int32_t n = 0;
  for (auto& [id, info] : registry().table.items()) n += matches(info->desc, *looking);
  return n;
}

ComponentInstance OpenComponent(Component aComponent) {
  if (enter("OpenComponent", {v(aComponent)})) return 0;
  auto info = registry().table.get(aComponent);
  if (!info) return 0;
  auto inst = std::make_shared<Instance>();
  inst->type = info->type;
  inst->component = aComponent;
  if (info->type == Instance::SequenceGrabber) {
    inst->grabber = std::make_shared<Grabber>();
  } else {
    // The instance now shares ownership, keeping the device alive while it is open.
    inst->device = info->device.lock();
    if (!inst->device) return 0;
  }
  uint32_t id = instances().add(inst);
  // Nothing has been counted yet, so this failure needs no undoing.
  if (!id) return 0;
  inst->id = id;
  if (inst->grabber) inst->grabber->instance = id;
  count_live("component", 1);
  return id;
}

// Closing cannot be made to fail: a fault sweep must not turn a close into a leak.
OSErr CloseComponent(ComponentInstance aComponentInstance) {
  record("CloseComponent", {v(aComponentInstance)});
  auto inst = instances().get(aComponentInstance);
  if (!inst) return static_cast<OSErr>(badComponentInstance);
  // A channel's digitizer belongs to the channel and goes with it.
  if (inst->owner_channel) return cantDoThatInCurrentMode;
  ComponentResult result = noErr;
  if (inst->type == Instance::SequenceGrabber) result = close_grabber(*inst);
  instances().remove(aComponentInstance);
  count_live("component", -1);
  return OSErr(result);
}

}  // extern "C"
