// File specs over real paths: a table gives each resolved directory a 32-bit ID, and
// names cross between UTF-8 and Mac Roman by the platform's table. A name the record cannot hold
// (more than 63 Mac Roman bytes, or no Mac Roman form that converts back to the same
// bytes) gets a short stand-in in the record, "stem#1F.ext", and the table keeps the
// real name beside it, so every path the file system takes has a file spec.
#include <platform/base.h>

#include <platform/text.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "trace.h"

namespace capvox::platform::files {
namespace {

// IDs 1 and 2 mean the parent of the root and the root on the original platform;
// ours start above them.
constexpr int32_t kFirstDirID = 100;

struct State {
  std::mutex mutex;
  std::unordered_map<std::string, int32_t> ids;
  std::unordered_map<int32_t, std::string> dirs;
  // Stand-in names: (directory ID, Mac Roman stand-in) -> the real name, and back.
  std::map<std::pair<int32_t, std::string>, std::string> real_names;
  std::map<std::pair<int32_t, std::string>, std::string> stand_ins;
  uint32_t next_stand_in = 1;
  // Never rewinds, not even on reset, so an ID from before a reset is unknown rather
  // than another directory.
  int32_t next = kFirstDirID;
};

State& state() {
  static State* s = new State;
  return *s;
}

const bool registered = (on_reset([] {
                           std::lock_guard lock(state().mutex);
                           state().ids.clear();
                           state().dirs.clear();
                           state().real_names.clear();
                           state().stand_ins.clear();
                         }),
                         true);

// 0 when the table is full (after 2^31 distinct directories).
int32_t dir_id(const std::string& dir) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.ids.find(dir); it != s.ids.end()) return it->second;
  if (s.next == INT32_MAX) return 0;
  int32_t id = s.next++;
  s.ids.emplace(dir, id);
  s.dirs.emplace(id, dir);
  return id;
}

bool dir_path(int32_t id, std::string* dir) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.dirs.find(id);
  if (it == s.dirs.end()) return false;
  *dir = it->second;
  return true;
}

// A name that, joined to its directory, names an entry of that directory and nothing
// else.
bool valid_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Checks a length-prefixed Mac Roman name of directory `dir` and answers the name on
// disk: the real name for a stand-in, else the UTF-8 form.
OSErr name_to_utf8(int32_t dir, const uint8_t* name, std::string* utf8) {
  if (name[0] == 0 || name[0] > 63) return bdNamErr;
  std::string roman(reinterpret_cast<const char*>(name + 1), name[0]);
  if (!valid_name(roman)) return bdNamErr;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (auto it = s.real_names.find({dir, roman}); it != s.real_names.end()) {
      *utf8 = it->second;
      return noErr;
    }
  }
  *utf8 = text::mac_roman_to_utf8(roman);
  return noErr;
}

// The Mac Roman name a file spec of `name` in directory `dir` holds: the name itself
// when it fits and comes back the same, else a stand-in of at most 63 bytes kept in
// the table (the same one each time for the same file). False when the file system
// could not take the name either.
bool record_name(int32_t dir, const std::string& dir_path, const std::string& name, std::string* roman) {
  std::string back;
  const bool fits = text::utf8_to_mac_roman(name, roman) && roman->size() <= 63 &&
                    (back = text::mac_roman_to_utf8(*roman)) == name;
  if (name.size() > NAME_MAX) return false;
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A name that fits is itself, unless it is already another file's stand-in.
  if (fits && !s.real_names.count({dir, *roman})) return true;
  if (auto it = s.stand_ins.find({dir, name}); it != s.stand_ins.end()) {
    *roman = it->second;
    return true;
  }
  // The stand-in keeps the ASCII of the name's start and a short extension, so a
  // person reading a record still sees which file it is.
  const size_t dot = name.rfind('.');
  std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 8 ? name.substr(dot) : "";
  for (char c : ext)
    if (static_cast<unsigned char>(c) >= 0x80 || c < 0x20) ext.clear();
  std::string stem;
  for (char c : name.substr(0, name.size() - ext.size()))
    if (static_cast<unsigned char>(c) < 0x80 && c >= 0x20 && c != '#' && c != ':') stem += c;
  for (;;) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "#%X", s.next_stand_in++);
    std::string candidate = stem.substr(0, 63 - ext.size() - std::strlen(tag)) + tag + ext;
    // Never the name of another file that is really there.
    struct stat st;
    const std::string full = (dir_path == "/" ? "/" : dir_path + "/") + candidate;
    if (s.real_names.count({dir, candidate}) || lstat(full.c_str(), &st) == 0) continue;
    s.real_names[{dir, candidate}] = name;
    s.stand_ins[{dir, name}] = candidate;
    *roman = candidate;
    return true;
  }
}

OSErr resolve_volume(int16_t vRefNum) { return vRefNum == kCapvoxVolumeRefNum ? noErr : nsvErr; }

}  // namespace
}  // namespace capvox::platform::files

using namespace capvox::platform;
using namespace capvox::platform::files;

extern "C" {

OSErr CapvoxFSSpecFromPath(const char* path, FSSpec* spec) {
  PLATFORM_ENTER(OSErr, "CapvoxFSSpecFromPath", v(path), v(spec));
  if (!path || !spec) return paramErr;
  std::string p(path);
  auto slash = p.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (!valid_name(name) || name.size() > NAME_MAX) return bdNamErr;

  char resolved[PATH_MAX];
  if (!realpath(parent.c_str(), resolved)) return errno == ENOENT || errno == ENOTDIR ? dirNFErr : ioErr;
  struct stat st{};
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return dirNFErr;
  int32_t id = dir_id(resolved);
  if (id == 0) return memFullErr;
  std::string roman;
  if (!record_name(id, resolved, name, &roman)) return bdNamErr;

  FSSpec out{};
  out.vRefNum = kCapvoxVolumeRefNum;
  out.parID = id;
  out.name[0] = static_cast<uint8_t>(roman.size());
  std::memcpy(out.name + 1, roman.data(), roman.size());
  *spec = out;
  return noErr;
}

OSErr CapvoxPathFromFSSpec(const FSSpec* spec, char* path, size_t capacity) {
  PLATFORM_ENTER(OSErr, "CapvoxPathFromFSSpec", v(spec), v(path), v(capacity));
  if (!path || capacity == 0) return paramErr;
  path[0] = '\0';
  if (!spec) return paramErr;
  if (OSErr err = resolve_volume(spec->vRefNum)) return err;
  std::string dir;
  if (!dir_path(spec->parID, &dir)) return dirNFErr;
  std::string name;
  if (OSErr err = name_to_utf8(spec->parID, spec->name, &name)) return err;
  std::string full = dir == "/" ? "/" + name : dir + "/" + name;
  if (full.size() >= capacity) return paramErr;
  std::memcpy(path, full.c_str(), full.size() + 1);
  return noErr;
}

OSErr FSMakeFSSpec(int16_t vRefNum, int32_t dirID, const uint8_t* name, FSSpec* spec) {
  PLATFORM_ENTER(OSErr, "FSMakeFSSpec", vRefNum, dirID, v(name), v(spec));
  if (!name || !spec) return paramErr;
  if (OSErr err = resolve_volume(vRefNum == 0 ? int16_t{kCapvoxVolumeRefNum} : vRefNum)) return err;
  std::string dir;
  if (!dir_path(dirID, &dir)) return dirNFErr;
  std::string utf8;
  if (OSErr err = name_to_utf8(dirID, name, &utf8)) return err;
  FSSpec out{};
  out.vRefNum = kCapvoxVolumeRefNum;
  out.parID = dirID;
  std::memcpy(out.name, name, 1 + name[0]);
  *spec = out;
  struct stat st{};
  return lstat((dir == "/" ? "/" + utf8 : dir + "/" + utf8).c_str(), &st) == 0 ? noErr : fnfErr;
}

}  // extern "C"
