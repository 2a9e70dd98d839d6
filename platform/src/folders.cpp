// Folder Manager: the frameworks folder, by default Frameworks/ beside the platform
// library, or what a test set.
#include <platform/base.h>
#include <platform/folders.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "folders_internal.h"
#include "trace.h"

namespace capvox::platform::folders {
namespace {

// Stamped into each reference by make_ref and checked by ref_path, so an FSRef of zeros is
// refused.
constexpr uint32_t kRefMagic = 0x46535266;  // "FSRf"

struct Ref {
  uint32_t magic;
  uint32_t index;
};
// make_ref copies a whole Ref into the FSRef, so it has to fit there.
static_assert(sizeof(Ref) <= sizeof(FSRef));

struct State {
  std::mutex mutex;
  std::vector<std::string> paths;  // interned; references stay valid for the process
  std::unordered_map<std::string, uint32_t> index;
  std::optional<std::string> frameworks;  // unset: the default
};

// Created on first use, so the reset hook registered during static initialization can rely on it,
// and never destroyed, so calls made during exit still find it.
State& state() {
  static State* s = new State;
  return *s;
}

// Asks the loader which library holds this very function and resolves links in its path, so a
// library at /opt/x/lib.so gives /opt/x/Frameworks. Empty when the loader cannot tell.
std::string default_frameworks() {
  Dl_info dl{};
  if (!dladdr(reinterpret_cast<void*>(&default_frameworks), &dl) || !dl.dli_fname) return "";
  char resolved[PATH_MAX];
  std::string lib = realpath(dl.dli_fname, resolved) ? resolved : dl.dli_fname;
  auto slash = lib.rfind('/');
  std::string dir = slash == std::string::npos ? "." : lib.substr(0, slash);
  return dir + "/Frameworks";
}

// Caller holds the mutex. The default is worked out anew on each call and not stored.
std::string frameworks_locked(State& s) { return s.frameworks ? *s.frameworks : default_frameworks(); }

bool is_dir(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A reset drops only the override. The path table stays, because clearing it would leave FSRefs
// already handed out with a wrong index or none.
const bool registered = (on_reset([] {
                           std::lock_guard lock(state().mutex);
                           state().frameworks.reset();
                         }),
                         true);

}  // namespace

void make_ref(const std::string& path, FSRef* out) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The index offered is the current size of paths, which is where push_back then puts a new path.
  // A path seen before keeps its first index, so equal strings give equal references.
  auto [it, added] = s.index.try_emplace(path, static_cast<uint32_t>(s.paths.size()));
  if (added) s.paths.push_back(path);
  std::memset(out, 0, sizeof *out);
  Ref r{kRefMagic, it->second};
  std::memcpy(out->hidden, &r, sizeof r);
}

// A null path asks only whether the reference is valid. The bytes are copied out before use, and
// the index is checked against the table even when the magic matches.
bool ref_path(const FSRef* ref, std::string* path) {
  if (!ref) return false;
  Ref r;
  std::memcpy(&r, ref->hidden, sizeof r);
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (r.magic != kRefMagic || r.index >= s.paths.size()) return false;
  if (path) *path = s.paths[r.index];
  return true;
}

void set_frameworks(const std::string& path) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.frameworks = path;
}

}  // namespace capvox::platform::folders

namespace capvox::platform {

std::string frameworks_folder() {
  auto& s = folders::state();
  std::lock_guard lock(s.mutex);
  return folders::frameworks_locked(s);
}

}  // namespace capvox::platform


using namespace capvox::platform;

extern "C" {

// Every domain answers the same frameworks folder. With createFolder a missing folder
// is made (its parent must exist); without it a missing folder is fnfErr.
OSErr FSFindFolder(int16_t vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef) {
  PLATFORM_ENTER(OSErr, "FSFindFolder", vRefNum, folderType, createFolder);
  if (!foundRef) return paramErr;
  if (folderType != kFrameworksFolderType) return fnfErr;
  // The lock is released again before make_ref takes it; the mutex is not recursive, so holding it
  // across both would deadlock.
  std::string dir = frameworks_folder();
  if (dir.empty()) return fnfErr;
  // mkdir makes one level only, and fails where a plain file already has the name, which also ends
  // in fnfErr.
  if (!folders::is_dir(dir) && !(createFolder && mkdir(dir.c_str(), 0755) == 0)) return fnfErr;
  folders::make_ref(dir, foundRef);
  return noErr;
}

}  // extern "C"
