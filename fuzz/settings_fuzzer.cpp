// The user-data parser and settings applied to a grabber, on bytes from the input.
// Checks: the parser takes an input whole or refuses it, and what it takes flattens
// back to the same bytes; refused settings leave the grabber's settings byte for byte
// as they were; accepted ones read back as settings that apply again to the same
// bytes; the grabber goes on capturing afterwards; nothing stays live.
#include "settings_input.h"

#include "input.h"

#include <platform/settings.h>
#include <platform/testing.h>

#include <cstring>

namespace pt = capvox::platform::testing;
using namespace capvox::fuzz;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

OSErr Count(SGChannel, Ptr, int32_t, int32_t*, intptr_t, TimeValue, int16_t, intptr_t) { return noErr; }

Handle handle_of(const Bytes& b) {
  Handle h = NewHandle(Size(b.size()));
  if (!h) fail("NewHandle");
  if (!b.empty()) std::memcpy(*h, b.data(), b.size());
  return h;
}

Bytes flatten(UserData ud) {
  Handle h = NewHandle(0);
  if (PutUserDataIntoHandle(ud, h) != noErr) fail("PutUserDataIntoHandle");
  Bytes b(*h, *h + GetHandleSize(h));
  DisposeHandle(h);
  return b;
}

Bytes settings_of(SeqGrabComponent s) {
  UserData ud = nullptr;
  if (SGGetSettings(s, &ud, 0) != noErr) fail("SGGetSettings");
  Bytes b = flatten(ud);
  DisposeUserData(ud);
  return b;
}

ComponentResult apply(SeqGrabComponent s, SGChannel c, UserData ud) {
  return c ? SGSetChannelSettings(s, c, ud, 0) : SGSetSettings(s, ud, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pt::reset();
  pt::set_call_log(false);
  pt::use_virtual_clock(true);
  Input in(data, size);
  const uint8_t setup = in.u8();
  const Bytes bytes = in.rest();

  // The parser alone.
  Handle h = handle_of(bytes);
  UserData ud = reinterpret_cast<UserData>(1);
  const OSErr parsed = NewUserDataFromHandle(h, &ud);
  if (Bytes(*h, *h + GetHandleSize(h)) != bytes) fail("parser changed its input");
  DisposeHandle(h);
  if (parsed != noErr) {
    if (ud) fail("refused input made user data");
    if (parsed != paramErr) fail("parser code", parsed);
  } else if (flatten(ud) != bytes) {
    fail("flattened form differs from the input", long(bytes.size()));
  }

  ComponentDescription look{SeqGrabComponentType, 0, kAppleManufacturer, 0, 0};
  SeqGrabComponent s = OpenComponent(FindNextComponent(0, &look));
  if (!s || SGInitialize(s) != noErr) fail("grabber");
  SGChannel first = 0, c = 0;
  if (setup & kWithVideo) SGNewChannel(s, VideoMediaType, &first);
  if (setup & kWithSound) SGNewChannel(s, SoundMediaType, first ? &c : &first);
  SGSetDataProc(s, Count, 0);
  SGSetDataRef(s, nullptr, 0, seqGrabDontMakeMovie);
  if (setup & kPreviewing) SGStartPreview(s);

  if (parsed == noErr) {
    const SGChannel target = (setup & kChannelOnly) ? first : 0;
    const Bytes before = settings_of(s);
    const ComponentResult r = apply(s, target, ud);
    if (trace()) std::fprintf(stderr, "setup %u, %zu bytes: %d\n", setup, bytes.size(), int(r));
    const Bytes after = settings_of(s);
    if (r != noErr) {
      if (after != before) fail("refused settings changed the grabber", r);
    } else {
      // What was applied reads back as settings that apply to the same bytes again.
      UserData again = nullptr;
      Handle ah = handle_of(after);
      if (NewUserDataFromHandle(ah, &again) != noErr) fail("settings read back do not parse");
      DisposeHandle(ah);
      if (SGSetSettings(s, again, 0) != noErr) fail("settings read back are refused");
      DisposeUserData(again);
      if (settings_of(s) != after) fail("settings read back apply differently");
    }
    DisposeUserData(ud);
  }

  // The grabber goes on capturing, at a small size so that a run stays quick.
  SGStop(s);
  SGChannel any;
  OSType type;
  const Rect small{0, 0, 60, 80};
  for (int16_t i = 1; SGGetIndChannel(s, i, &any, &type) == noErr; ++i) {
    int32_t usage = 0;
    SGGetChannelUsage(any, &usage);
    SGSetChannelUsage(any, usage | seqGrabRecordUsage);
    SGSetChannelBounds(any, &small);
  }
  if (SGStartRecord(s) != noErr) fail("SGStartRecord");
  // Settings may hold back delivery (a frame limit of 0, a chunk of 10 s), never stall it.
  for (int i = 0; i < 2; ++i) {
    pt::advance_clock(100ms);
    if (ComponentResult r = SGIdle(s)) fail("SGIdle", r);
  }
  CloseComponent(s);
  for (auto& [kind, n] : pt::live_all())
    if (n != 0 && kind != "gworld") fail(("live " + kind).c_str(), n);
  return 0;
}
