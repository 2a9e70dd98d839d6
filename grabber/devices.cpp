// Devices and inputs of the grabber's channels: the current ones by name and number,
// selection, and snapshots of the platform's device list as host objects.
#include "grabber/devices.h"

#include "host/wrappers.h"
#include "support/text.h"

#include <platform/base.h>

namespace {

// A length-prefixed Mac Roman name as a host string; nil when it is empty.
REALstring NameString(const uint8_t* pascal) { return REALBuildUnicodeString(pascal + 1, pascal[0], 0); }

// Name of the selected entry of the channel's device list, or nil.
REALstring CurrentDevice(REALobject instance, SGChannel channel) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!channel || !d->grabber) return nullptr;
  SGDeviceList list = nullptr;
  d->lastError = SGGetChannelDeviceList(channel, 0, &list);
  if (d->lastError != noErr || !list) return nullptr;
  REALstring name = nullptr;
  const SGDeviceListRecord* r = *list;
  // The index is checked against the count because a list may have no selection or no entries:
  // with count 0, even index 0 fails and the name stays nil.
  if (r && r->selectedIndex >= 0 && r->selectedIndex < r->count) name = NameString(r->entry[r->selectedIndex].name);
  // Disposed only after the name is built, since r points into the list's memory.
  SGDisposeDeviceList(d->grabber, list);
  return name;
}

void SelectDevice(REALobject instance, SGChannel channel, REALstring name) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!channel) return;
  // A Pascal string needs at most 256 bytes: one for the length and 255 for the text.
  unsigned char buffer[256];
  PutSystemString(buffer, name);
  d->lastError = SGSetChannelDevice(channel, buffer);
}

// The channel's device and input names and input number; false, with the code in
// LastError, when the platform could not say (the buffers then hold nothing it wrote).
struct Names {
  // These presets are what a caller sees without a channel: two empty names and input number -1.
  Str255 device = {}, input = {};
  int16_t number = -1;
};
bool ReadNames(REALobject instance, SGChannel channel, Names& n) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!channel) return false;
  d->lastError = SGGetChannelDeviceAndInputNames(channel, n.device, n.input, &n.number);
  return d->lastError == noErr;
}

int32_t CurrentInput(REALobject instance, SGChannel channel) {
  Names n;
  // The result can be ignored because number keeps its preset -1 when there is no channel;
  // lastError still carries the outcome.
  ReadNames(instance, channel, n);
  return n.number;
}

void SelectInput(REALobject instance, SGChannel channel, int32_t value) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!channel) return;
  // The platform takes a 16-bit input number, so a value such as 65537 is narrowed to 1.
  d->lastError = SGSetChannelDeviceInput(channel, static_cast<int16_t>(value));
}

// The device's or the input's name; nil when the platform could not say.
REALstring CurrentName(REALobject instance, SGChannel channel, bool inputName) {
  Names n;
  if (!ReadNames(instance, channel, n)) return nullptr;
  return NameString(inputName ? n.input : n.device);
}

REALobject DeviceList(REALobject instance, SGChannel channel) {
  grabberClassData* d = GrabberData(instance);
  d->lastError = -1;
  if (!d->grabber || !channel) return nullptr;
  // Passing the address of lastError lets MakeDeviceList record the platform's result on the
  // grabber, as it has no instance of its own.
  return MakeDeviceList(d->grabber, channel, &d->lastError);
}

// The items of either list class: one reference each, released and freed once.
template <typename ListData>
void CloseItems(ListData* d) {
  if (!d->items) return;
  REALobject* items = d->items;
  // Detached before any item is released, so a second Close, or one reached while an item is being
  // released, stops at the check above. The count stays as it was, which is why ItemOf tests items
  // as well as the index.
  d->items = nullptr;
  for (int32_t i = 0; i < d->count; i++)
    if (REALobject item = items[i]) {
      items[i] = nullptr;
      REALUnlockObject(item);
    }
  FreeMemoryNow(items);
}

// Indexes start at 0, so a list of 3 accepts 0 to 2. The extra lock gives the caller its own
// reference, which outlives a later Close of the list.
template <typename ListData>
REALobject ItemOf(ListData* d, int32_t index) {
  if (index < 0 || index >= d->count) return nullptr;
  // A slot is nil when its object could not be created, and the whole array is nil after Close or
  // a failed allocation.
  if (!d->items || !d->items[index]) return nullptr;
  REALLockObject(d->items[index]);
  return d->items[index];
}

// The name and icon of a device or an input, released once.
template <typename ItemData>
void ReleaseNameAndIcon(ItemData* d) {
  // Each field is cleared before its release, so the destructor finds nothing left to release when
  // host code has already called Close.
  if (REALstring name = d->name) {
    d->name = nullptr;
    REALUnlockString(name);
  }
  if (REALpicture icon = d->icon) {
    d->icon = nullptr;
    REALUnlockObject(reinterpret_cast<REALobject>(icon));
  }
}

}  // namespace

// Finds the name through the selected entry of the channel's device list, unlike
// GetVideoDeviceName, which asks the platform for the current device and input names directly.
REALstring GetVideoDevice(REALobject instance, uintptr_t) {
  return CurrentDevice(instance, GrabberData(instance)->videoChannel);
}
REALstring GetSoundDevice(REALobject instance, uintptr_t) {
  return CurrentDevice(instance, GrabberData(instance)->audioChannel);
}
void SetVideoDevice(REALobject instance, uintptr_t, REALstring name) {
  SelectDevice(instance, GrabberData(instance)->videoChannel, name);
}
void SetSoundDevice(REALobject instance, uintptr_t, REALstring name) {
  SelectDevice(instance, GrabberData(instance)->audioChannel, name);
}

int32_t GetVideoDeviceInput(REALobject instance, uintptr_t) {
  return CurrentInput(instance, GrabberData(instance)->videoChannel);
}
int32_t GetAudioDeviceInput(REALobject instance, uintptr_t) {
  return CurrentInput(instance, GrabberData(instance)->audioChannel);
}
void SetVideoDeviceInput(REALobject instance, uintptr_t, int32_t value) {
  SelectInput(instance, GrabberData(instance)->videoChannel, value);
}
void SetAudioDeviceInput(REALobject instance, uintptr_t, int32_t value) {
  SelectInput(instance, GrabberData(instance)->audioChannel, value);
}

REALstring GetVideoDeviceName(REALobject instance, uintptr_t) {
  return CurrentName(instance, GrabberData(instance)->videoChannel, false);
}
REALstring GetAudioDeviceName(REALobject instance, uintptr_t) {
  return CurrentName(instance, GrabberData(instance)->audioChannel, false);
}
REALstring GetVideoDeviceInputName(REALobject instance, uintptr_t) {
  return CurrentName(instance, GrabberData(instance)->videoChannel, true);
}
REALstring GetAudioDeviceInputName(REALobject instance, uintptr_t) {
  return CurrentName(instance, GrabberData(instance)->audioChannel, true);
}

REALobject VideoDeviceList(REALobject instance) { return DeviceList(instance, GrabberData(instance)->videoChannel); }
REALobject AudioDeviceList(REALobject instance) { return DeviceList(instance, GrabberData(instance)->audioChannel); }

REALpicture CopyIcon(Handle) { return nullptr; }

// Copies a platform input list into a host object and only borrows the handle: it belongs to the
// enclosing device list, which MakeDeviceList disposes. A nil result means there was no list or
// the object could not be created.
REALobject MakeDeviceInputList(SGDeviceInputList handle) {
  if (!handle || !*handle) return nullptr;
  REALobject list = REALnewInstance("CapvoxDeviceInputListKTZ");
  if (!list) return nullptr;
  auto* d = DeviceInputListData(list);
  const SGDeviceInputListRecord* r = *handle;
  d->count = r->count;
  d->selected = r->selectedIndex;
  // The multiplication is done in 64 bits so that a large count cannot overflow a 32-bit product.
  // The memory must come back cleared, because skipped slots are never written.
  d->items = static_cast<REALobject*>(AllocateClearMemory(int64_t(d->count) * int64_t(sizeof(REALobject))));
  // The list is still returned with its count and selection, and ItemOf answers nil for every
  // index.
  if (!d->items) return list;
  for (int32_t i = 0; i < d->count; i++) {
    REALobject input = REALnewInstance("CapvoxDeviceInputKTZ");
    // One failed object does not end the copy; its slot stays nil and later entries keep the
    // platform's index.
    if (!input) continue;
    auto* in = DeviceInputData(input);
    const SGDeviceInputName& e = r->entry[i];
    in->name = NameString(e.name);
    in->flags = e.flags;
    in->icon = CopyIcon(e.icon);
    // The array takes over the reference that came with the new object, and CloseItems releases
    // it.
    d->items[i] = input;
  }
  return list;
}

// Takes a snapshot of the channel's devices, including their inputs, as host objects. Later
// changes on the platform do not reach it, so a fresh view needs another call.
REALobject MakeDeviceList(SeqGrabComponent grabber, SGChannel channel, int32_t* lastError) {
  SGDeviceList handle = nullptr;
  *lastError = SGGetChannelDeviceList(
      channel, sgDeviceListWithIcons | sgDeviceListDontCheckAvailability | sgDeviceListIncludeInputs, &handle);
  if (*lastError != noErr) return nullptr;
  REALobject list = REALnewInstance("CapvoxDeviceListKTZ");
  // A failed object or an empty handle skips the copy but not the disposal below, so the
  // platform's list is not leaked.
  if (list && handle && *handle) {
    auto* d = DeviceListData(list);
    const SGDeviceListRecord* r = *handle;
    d->count = r->count;
    d->selected = r->selectedIndex;
    d->items = static_cast<REALobject*>(AllocateClearMemory(int64_t(d->count) * int64_t(sizeof(REALobject))));
    for (int32_t i = 0; d->items && i < d->count; i++) {
      REALobject device = REALnewInstance("CapvoxDeviceKTZ");
      if (!device) continue;
      auto* dev = DeviceData(device);
      const SGDeviceName& e = r->entry[i];
      dev->name = NameString(e.name);
      dev->flags = e.flags;
      dev->icon = nullptr;
      // The platform flag marks absence, so the test is inverted: a clear bit gives true. The raw
      // bits remain readable in flags.
      dev->deviceAvailable = (e.flags & sgDeviceNameFlagDeviceUnavailable) == 0;
      // May be nil for a device without an input list, which the Inputs property then reports and
      // CloseDevice allows for.
      dev->inputs = MakeDeviceInputList(e.inputs);
      d->items[i] = device;
    }
  }
  // The input lists read above go with the device list.
  if (handle) SGDisposeDeviceList(grabber, handle);
  return list;
}

REALobject GetItem(REALobject list, int32_t index) {
  return ItemOf(DeviceListData(list), index);
}
REALobject GetInputItem(REALobject list, int32_t index) {
  return ItemOf(DeviceInputListData(list), index);
}

// Releases the list's own references only; a device that host code got from GetItem stays alive
// through the reference taken there.
void CloseList(REALobject list) { CloseItems(DeviceListData(list)); }
void CloseInputList(REALobject list) { CloseItems(DeviceInputListData(list)); }

void CloseDevice(REALobject device) {
  auto* d = DeviceData(device);
  ReleaseNameAndIcon(d);
  if (REALobject inputs = d->inputs) {
    // Cleared first, like the name and icon, so a repeated close does not release the input list
    // twice.
    d->inputs = nullptr;
    REALUnlockObject(inputs);
  }
}

// An input owns nothing beyond its name and icon, so the shared helper does the whole job.
void CloseDeviceInput(REALobject input) {
  ReleaseNameAndIcon(DeviceInputData(input));
}
