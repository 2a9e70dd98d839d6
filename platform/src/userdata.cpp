// User data and its flattened form. Every live record is in a registry, so a foreign
// or disposed one gets paramErr instead of being dereferenced. The parser checks the
// whole input before it makes anything.
#include <platform/settings.h>

#include "bigendian.h"
#include "handles_internal.h"
#include "trace.h"
#include "userdata_internal.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

// Keeps user data records as ordered lists of typed byte items and converts them to and from a
// flat run of atoms, each a big-endian size and type followed by the payload. Handle input goes
// through handle_bytes and the parser, and results leave through flatten_user_data or store. A
// record is entered in the registry and the live count together, and leaves both together on
// disposal or reset. The exported routines look a record up in the registry before they touch its
// items.
struct UserDataRecord {
  capvox::platform::UserDataItems items;
};

namespace capvox::platform {
namespace {

// The set is allocated on the heap and not deleted, so no static destructor takes it away from
// code that still runs during process exit.
std::unordered_set<UserData>& registry() {
  static auto* r = new std::unordered_set<UserData>;
  return *r;
}

bool live_record(UserData ud) { return ud && registry().count(ud) != 0; }

// Atoms covering [p, p + n) exactly, nested lists checked to `depth` levels in all.
bool parse_atoms(const uint8_t* p, size_t n, int depth, UserDataItems* out) {
  // The top list is depth 1 and each channel atom adds one, so this bounds the recursion on nested
  // input.
  if (depth > kUserDataMaxDepth) return false;
  size_t at = 0;
  while (at < n) {
    if (n - at < 8) return false;  // trailing bytes
    uint32_t size = be::get32(p + at);
    OSType type = be::get32(p + at + 4);
    // The size counts its own 8-byte header. A smaller value would make the payload length wrap
    // around, and 0 would keep the loop in place. Comparing with n - at rather than adding to `at`
    // cannot overflow. For example, size 10 gives a 2-byte payload and the next atom starts 10
    // bytes on.
    if (size < 8 || size > n - at) return false;
    const uint8_t* payload = p + at + 8;
    size_t len = size - 8;
    // The nested list is only checked here. Its bytes are kept unparsed as this item's data, so
    // flattening writes them back unchanged.
    if (type == kSettingsChannelAtom && !parse_atoms(payload, len, depth + 1, nullptr)) return false;
    if (out) out->push_back({type, std::vector<uint8_t>(payload, payload + len)});
    at += size;
  }
  return true;
}

// Item `index` (from 1) of the type, or null.
UserDataItem* nth(UserDataItems& items, OSType type, int32_t index) {
  // Only items of the wanted type count down the index. With types A, B, A and index 2 of A, the
  // first A leaves 1, B is passed over and the last A reaches 0.
  if (index < 1) return nullptr;
  for (auto& it : items)
    if (it.type == type && --index == 0) return &it;
  return nullptr;
}

}  // namespace

// Atoms collect in a local list that replaces `*out` only on success, so a failed parse leaves the
// caller's items as they were. Zero bytes parse as an empty list.
bool parse_user_data(const uint8_t* bytes, size_t size, int depth, UserDataItems* out) {
  UserDataItems items;
  if (!parse_atoms(bytes, size, depth, &items)) return false;
  if (out) *out = std::move(items);
  return true;
}

// The reverse of parse_atoms, in list order: an item of 3 bytes becomes a size of 11, its type and
// the 3 bytes.
std::vector<uint8_t> flatten_user_data(const UserDataItems& items) {
  std::vector<uint8_t> out;
  for (auto& it : items) {
    be::Writer(out).u32(uint32_t(it.data.size() + 8)).u32(it.type);
    out.insert(out.end(), it.data.begin(), it.data.end());
  }
  return out;
}

// The pointer leads into the record itself, so it must not be used after the record is disposed or
// reset.
UserDataItems* user_data_items(UserData ud) { return live_record(ud) ? &ud->items : nullptr; }

// `out` must not be null. It is left unwritten on memFullErr, which is why the exported callers
// set it to null first.
OSErr new_user_data(UserDataItems items, UserData* out) {
  auto* ud = new (std::nothrow) UserDataRecord;
  if (!ud) return memFullErr;
  ud->items = std::move(items);
  registry().insert(ud);
  count_live("userdata", 1);
  *out = ud;
  return noErr;
}

}  // namespace capvox::platform

using namespace capvox::platform;

namespace {

// The handle's bytes, or an error for a handle that is not live.
OSErr handle_bytes(Handle h, const uint8_t** bytes, size_t* size) {
  // On success `*bytes` points into the handle's own block, so callers copy or parse it before
  // anything can resize or dispose the handle.
  if (!is_live_handle(h)) return nilHandleErr;
  Size n = GetHandleSize(h);
  *bytes = reinterpret_cast<const uint8_t*>(*h);
  *size = n > 0 ? size_t(n) : 0;
  return noErr;
}

OSErr store(Handle h, const std::vector<uint8_t>& bytes) {
  if (!is_live_handle(h)) return nilHandleErr;
  // The handle takes exactly the new length, replacing its old contents. `*h` is read again for
  // the copy because resizing may move the block.
  SetHandleSize(h, Size(bytes.size()));
  if (OSErr e = MemError()) return e;
  if (!bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
  return noErr;
}

}  // namespace

extern "C" {

OSErr NewUserData(UserData* theUserData) {
  PLATFORM_ENTER(OSErr, "NewUserData", v(theUserData));
  if (!theUserData) return paramErr;
  *theUserData = nullptr;
  return new_user_data({}, theUserData);
}

OSErr DisposeUserData(UserData theUserData) {
  record("DisposeUserData", {v(theUserData)});
  if (!live_record(theUserData)) return paramErr;
  // The record leaves the registry before it is freed, so the set holds no pointer to freed
  // memory.
  registry().erase(theUserData);
  delete theUserData;
  count_live("userdata", -1);
  return noErr;
}

OSErr PutUserDataIntoHandle(UserData theUserData, Handle h) {
  PLATFORM_ENTER(OSErr, "PutUserDataIntoHandle", v(theUserData), v(h));
  if (!live_record(theUserData)) return paramErr;
  return store(h, flatten_user_data(theUserData->items));
}

OSErr NewUserDataFromHandle(Handle h, UserData* theUserData) {
  PLATFORM_ENTER(OSErr, "NewUserDataFromHandle", v(h), v(theUserData));
  if (!theUserData) return paramErr;
  *theUserData = nullptr;
  const uint8_t* bytes;
  size_t size;
  if (OSErr e = handle_bytes(h, &bytes, &size)) return e;
  UserDataItems items;
  // Level 1, as the handle holds a whole top-level list. An empty handle gives a record without
  // items.
  if (!parse_user_data(bytes, size, 1, &items)) return paramErr;
  return new_user_data(std::move(items), theUserData);
}

OSErr AddUserData(UserData theUserData, Handle data, OSType udType) {
  PLATFORM_ENTER(OSErr, "AddUserData", v(theUserData), v(data), v(udType));
  if (!live_record(theUserData)) return paramErr;
  const uint8_t* bytes;
  size_t size;
  if (OSErr e = handle_bytes(data, &bytes, &size)) return e;
  // A nested list must flatten into something the parser takes back.
  if (udType == kSettingsChannelAtom && !parse_user_data(bytes, size, 2, nullptr)) return paramErr;
  // Leaves room for the 8 header bytes, so the item's atom size still fits in a signed 32-bit
  // number.
  if (size > 0x7FFFFFF0u) return paramErr;
  theUserData->items.push_back({udType, std::vector<uint8_t>(bytes, bytes + size)});
  return noErr;
}

OSErr GetUserData(UserData theUserData, Handle data, OSType udType, int32_t index) {
  PLATFORM_ENTER(OSErr, "GetUserData", v(theUserData), v(data), v(udType), v(index));
  if (!live_record(theUserData)) return paramErr;
  UserDataItem* it = nth(theUserData->items, udType, index);
  if (!it) return userDataItemNotFound;
  return store(data, it->data);
}

OSErr RemoveUserData(UserData theUserData, OSType udType, int32_t index) {
  PLATFORM_ENTER(OSErr, "RemoveUserData", v(theUserData), v(udType), v(index));
  if (!live_record(theUserData)) return paramErr;
  UserDataItem* it = nth(theUserData->items, udType, index);
  if (!it) return userDataItemNotFound;
  // Turns the item's address into its position in the vector. Later items of the same type move
  // down by one, so after index 1 is removed the old index 2 answers to 1.
  theUserData->items.erase(theUserData->items.begin() + (it - theUserData->items.data()));
  return noErr;
}

int16_t CountUserDataType(UserData theUserData, OSType udType) {
  record("CountUserDataType", {v(theUserData), v(udType)});
  if (!live_record(theUserData)) return 0;
  int n = 0;
  for (auto& it : theUserData->items) n += it.type == udType;
  // Clamped, because a larger count would not fit the 16-bit result.
  return int16_t(std::min(n, 32767));
}

OSType GetNextUserDataType(UserData theUserData, OSType udType) {
  record("GetNextUserDataType", {v(theUserData), v(udType)});
  if (!live_record(theUserData)) return 0;
  // Types in order of first appearance; the one after udType.
  std::vector<OSType> types;
  for (auto& it : theUserData->items)
    if (std::find(types.begin(), types.end(), it.type) == types.end()) types.push_back(it.type);
  // Type 0 starts the walk and a result of 0 ends it. With items A, B, A the answers are A for 0,
  // B for A and 0 for B.
  if (!udType) return types.empty() ? 0 : types.front();
  auto at = std::find(types.begin(), types.end(), udType);
  // The end test comes first, so `at` is not advanced past the end when the type is absent.
  if (at == types.end() || ++at == types.end()) return 0;
  return *at;
}

}  // extern "C"

namespace {
[[maybe_unused]] const bool registered = [] {
  // Runs on testing::reset(). Each leftover record lowers the live count as a disposal would, and
  // the set is cleared only after the loop because erasing inside it would invalidate the
  // iteration.
  on_reset([] {
    for (UserData ud : registry()) {
      delete ud;
      count_live("userdata", -1);
    }
    registry().clear();
  });
  return true;
}();
}  // namespace
