// The runtime's string services, reached through the resolver, and the plug-in's text
// helpers from the static library, on bytes and encodings from the input. Checks:
// conversions between complete encodings read back the same; string data is the
// string's bytes (converted when asked) with four NULs after; UTF-32 input reads back
// as its characters; a length-prefixed name
// writes nothing past its last byte; a four-character code survives a string and back;
// no string, string data or block stays live.
//
// CAPVOX_FUZZ_HOST=old plays a host without "PluginGetStringData" and
// "PluginDisposeStringData", so that the plug-in's wrappers take their fallback.
#include "strings_input.h"

#include "input.h"
#include "core/globals.h"
#include "plugin/entry.h"
#include "host/wrappers.h"
#include "support/text.h"

#include <capvox/host.h>
#include <capvox/host_testing.h>
#include <platform/testing.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace pt = capvox::platform::testing;
namespace ht = capvox::host::testing;
namespace host = capvox::host;
using namespace capvox::fuzz;
using capvox::support::testing::allocations;

namespace {

struct Services {
  REALstring (*build)(const void*, int32_t);
  uint32_t (*get_encoding)(REALstring);
  void (*set_encoding)(REALstring, uint32_t);
  REALstring (*convert)(REALstring, uint32_t);
  bool (*get_data)(REALstring, uint32_t, REALstringData*);
  void (*dispose_data)(REALstringData*);
  const char* (*cstring)(REALstring);
  void (*lock)(REALstring);
  void (*unlock)(REALstring);
  int32_t (*lenb)(REALstring);
};

host::Runtime* g_rt = nullptr;
Services g_svc{};

template <typename Fn>
void bind(Fn& f, const char* name) {
  f = reinterpret_cast<Fn>(g_rt->resolve(name));
  if (!f) fail(name);
}

bool unicode(uint32_t e) { return e == 0x08000100 || e == 0x0100 || e == 0x0C000100; }
// Encodings whose every accepted byte sequence comes back unchanged from Unicode.
bool reversible(uint32_t e) { return unicode(e) || e == 0x0000 || e == 0x0600 || e == 0x0500 || e == 0x0201; }

REALstring raw(const host::Object& o) { return o.str(); }

bool is_string(const host::Object& o) {
  try {
    (void)g_rt->bytes(o);
    return true;
  } catch (const host::Error&) {
    return false;
  }
}

void convert(host::Object& slot, uint32_t to) {
  REALstring s = raw(slot);
  REALstring c = g_svc.convert(s, to);
  if (!c) return;
  host::Object out = host::Object::adopt(reinterpret_cast<REALobject>(c));
  if (g_svc.get_encoding(c) != to) fail("a converted string carries another encoding");
  uint32_t from = g_svc.get_encoding(s);
  if (from == 0xFFFF || to == 0xFFFF || from == to) {
    if (g_rt->bytes(out) != g_rt->bytes(slot)) fail("raw bytes changed in conversion");
  } else if (reversible(from) && unicode(to)) {
    REALstring back = g_svc.convert(c, from);
    if (!back) fail("a converted string does not convert back");
    host::Object b = host::Object::adopt(reinterpret_cast<REALobject>(back));
    if (g_rt->bytes(b) != g_rt->bytes(slot)) fail("a round trip through Unicode changed the bytes");
  }
  slot = std::move(out);
}

// String data from the host's service, or through the plug-in's wrapper.
void get_data(const host::Object& slot, uint32_t enc, bool wrapper) {
  if (!wrapper && !g_svc.get_data) return;  // an old host
  REALstringData d{};
  if (!(wrapper ? REALGetStringData(raw(slot), enc, &d) : g_svc.get_data(raw(slot), enc, &d))) return;
  if (!slot || !is_string(slot)) {
    // On an old host the wrapper's fallback reads any other object as an empty string.
    if (!wrapper || g_svc.get_data || d.length != 0) fail("string data of no string");
    REALDisposeStringData(&d);
    return;
  }
  if (d.encoding != enc) fail("string data marked with another encoding");
  std::string want;
  uint32_t has = g_svc.get_encoding(raw(slot));
  if (enc == 0xFFFF || enc == has) {
    want = g_rt->bytes(slot);
  } else {
    REALstring c = g_svc.convert(raw(slot), enc);
    if (!c) fail("string data for a conversion that fails");
    host::Object o = host::Object::adopt(reinterpret_cast<REALobject>(c));
    want = g_rt->bytes(o);
  }
  auto* p = static_cast<const char*>(d.data);
  if (d.length != want.size() || std::memcmp(p, want.data(), want.size()) != 0) fail("string data differs");
  for (int i = 0; i < 4; ++i)
    if (p[d.length + i] != 0) fail("string data not terminated");
  if (wrapper)
    REALDisposeStringData(&d);
  else
    g_svc.dispose_data(&d);
}

// UTF-32 input reads back as its characters, each unit that is no character as U+FFFD,
// trailing bytes short of a unit ignored.
void check_utf32(const host::Object& built, const uint8_t* in, int32_t length) {
  std::string want;
  for (int32_t i = 0; i + 4 <= length; i += 4) {
    uint32_t c;
    std::memcpy(&c, in + i, 4);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    want.append(reinterpret_cast<const char*>(&c), 4);
  }
  REALstring back = g_svc.convert(raw(built), 0x0C000100);
  if (!back) fail("a string built from UTF-32 does not convert back");
  host::Object b = host::Object::adopt(reinterpret_cast<REALobject>(back));
  if (g_rt->bytes(b) != want) fail("a string built from UTF-32 reads back differently", length);
}

void put_system_string(const host::Object& slot) {
  auto buf = std::make_unique<unsigned char[]>(256);
  std::memset(buf.get(), 0xEE, 256);
  PutSystemString(buf.get(), raw(slot));
  size_t n = buf[0];
  for (size_t i = 1 + n; i < 256; ++i)
    if (buf[i] != 0xEE) fail("a byte written past the name", n, i);
  if (!slot && n != 0) fail("nil gave a name");
}

void text(const host::Object& slot) {
  rbText t(raw(slot));
  int32_t n = t.LengthMacRoman();
  const uint8_t* p = t.GetMacRoman();
  if (n < 0 || !p) fail("text with no bytes", n);
  unsigned sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += p[i];  // every byte readable
  (void)sum;
  if (t.LengthMacRoman() != n || t.GetMacRoman() != p) fail("text converted twice");
}

void data(const host::Object& slot) {
  rbData d(raw(slot));
  if (d.length && !d.bytes) fail("data length without bytes");
  if (d.bytes && is_string(slot)) {
    std::string want = g_rt->bytes(slot);
    if (d.length != want.size() || std::memcmp(d.bytes, want.data(), want.size()) != 0) fail("data differs");
  }
}

void run(Input& in) {
  static const double versions[] = {2013.0, 2012.0, 2011.0};
  rbversion_rbversion = versions[in.u8() % 3];
  host::Object slots[4];
  for (int ops = 0; ops < kMaxOps && !in.empty(); ++ops) {
    uint8_t op = in.u8() % kOps;
    host::Object& slot = slots[in.u8() % 4];
    switch (op) {
      case kBuild: {
        uint8_t flags = in.u8();
        auto b = in.bytes(in.u16());
        const void* p = (flags & 1) ? nullptr : b.data();
        int32_t n = (flags & 2) ? -int32_t(b.size()) - 1 : int32_t(b.size());
        REALstring s = g_svc.build(p, n);
        if ((n < 0 || (!p && n > 0)) && s) fail("a string from no bytes");
        if (s) {
          slot = host::Object::adopt(reinterpret_cast<REALobject>(s));
          if (g_rt->bytes(slot) != std::string(b.begin(), b.end())) fail("built string differs");
          if (g_svc.get_encoding(s) != 0xFFFF) fail("built string not raw");
        }
        break;
      }
      case kSetEncoding: g_svc.set_encoding(raw(slot), kEncodings[in.u8() % kEncodingCount]); break;
      case kConvert: convert(slot, kEncodings[in.u8() % kEncodingCount]); break;
      case kGetData: get_data(slot, kEncodings[in.u8() % kEncodingCount], false); break;
      case kWrapperData: get_data(slot, kEncodings[in.u8() % kEncodingCount], true); break;
      case kCString: {
        const char* c = g_svc.cstring(raw(slot));
        int32_t n = g_svc.lenb(raw(slot));
        if (is_string(slot)) {
          std::string want = g_rt->bytes(slot);
          if (!c || n != int32_t(want.size()) || std::memcmp(c, want.data(), want.size() + 1) != 0)
            fail("C string or LenB differs");
        } else if (c || n) {
          fail("C string of no string");
        }
        break;
      }
      case kBuildUnicode: {
        uint32_t enc = kEncodings[in.u8() % kEncodingCount];
        uint8_t flags = in.u8();
        auto b = in.bytes(in.u16());
        int32_t n = (flags & 1) ? 0 : (flags & 2) ? -int32_t(b.size()) : int32_t(b.size());
        REALstring s = REALBuildUnicodeString(b.empty() ? nullptr : b.data(), n, enc);
        if (s) {
          slot = host::Object::adopt(reinterpret_cast<REALobject>(s));
          uint32_t got = g_svc.get_encoding(s);
          if (got != ((enc == 0x0100 || enc == 0x0C000100) ? 0x08000100 : enc)) fail("unicode string encoding", got);
          if (enc == 0x0C000100) check_utf32(slot, b.data(), n);
        } else if (n > 0 && enc != 0x0100) {
          fail("no string from bytes");  // only UTF-16 input can fail to convert
        }
        break;
      }
      case kToOSType: (void)REALstringToOSType(raw(slot)); break;
      case kPutSystemString: put_system_string(slot); break;
      case kText: text(slot); break;
      case kData: data(slot); break;
      case kLockUnlock: {
        int32_t before = ht::ref_count(*g_rt, slot);
        g_svc.lock(raw(slot));
        g_svc.unlock(raw(slot));
        if (ht::ref_count(*g_rt, slot) != before) fail("lock and unlock changed the count");
        break;
      }
      case kDrop: slot.reset(); break;
      case kOSTypeRoundTrip: {
        uint32_t code = in.u32();
        REALstring s = REALBuildOSTypeString(code);
        if (!s) fail("no string for a code");
        host::Object o = host::Object::adopt(reinterpret_cast<REALobject>(s));
        uint32_t back = REALstringToOSType(s);
        if (back != code) fail("a code changed through a string", code, back);
        break;
      }
      case kMemoryBlock: slot = g_rt->memory_block(int32_t(in.u8())); break;
      default: break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pt::reset();
  pt::set_call_log(false);
  host::Options options{.kind = host::AppKind::Console};
  const char* kind = std::getenv("CAPVOX_FUZZ_HOST");
  const bool old = kind && std::string(kind) == "old";
  if (old) options.removed_services = {"PluginGetStringData", "PluginDisposeStringData"};
  g_rt = new host::Runtime(options);  // lives for the process, as the plug-in does
  if (!ht::load_entry(*g_rt, REALPluginMain)) fail("load_entry");
  bind(g_svc.build, "REALBuildString");
  bind(g_svc.get_encoding, "REALGetStringEncoding");
  bind(g_svc.set_encoding, "REALSetStringEncoding");
  bind(g_svc.convert, "REALConvertString");
  if (!old) {
    bind(g_svc.get_data, "PluginGetStringData");
    bind(g_svc.dispose_data, "PluginDisposeStringData");
  }
  bind(g_svc.cstring, "StringGetCString");
  bind(g_svc.lock, "REALLockString");
  bind(g_svc.unlock, "REALUnlockString");
  auto load = reinterpret_cast<void* (*)(const char*, const char*)>(g_rt->resolve("REALLoadGlobalMethod"));
  if (!load) fail("REALLoadGlobalMethod");
  g_svc.lenb = reinterpret_cast<int32_t (*)(REALstring)>(load(nullptr, "LenB( s as string ) as integer"));
  if (!g_svc.lenb) fail("LenB");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  allocations = {};
  Input in(data, size);
  run(in);
  if (ht::live_total(*g_rt) != 0) fail("host objects stay live", ht::live_total(*g_rt));
  if (ht::live(*g_rt, "StringData") != 0) fail("string data stays live", ht::live(*g_rt, "StringData"));
  if (allocations.live != 0) fail("memory blocks stay live", allocations.live);
  if (pt::live("handle") != 0) fail("handles stay live", pt::live("handle"));
  if (pt::live("gworld") != (gGworld ? 1 : 0)) fail("GWorlds other than the shared one", pt::live("gworld"));
  return 0;
}
