// Core Foundation strings, file URLs and bundles. Every object is reference counted
// and registered, so CFRetain / CFRelease of a foreign or released pointer is ignored
// instead of corrupting memory. Bundles load their executable with dlopen.
#include <platform/base.h>

#include <dlfcn.h>
#include <platform/text.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "folders_internal.h"
#include "trace.h"

namespace capvox::platform::cf {
namespace {

enum class Kind { String, URL, Bundle };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
  long refs = 1;
  bool constant = false;  // constant strings are never freed
};

struct String : Object {
  explicit String(std::string s) : Object(Kind::String), utf8(std::move(s)) {}
  std::string utf8;
};

struct URL : Object {
  URL(std::string p, bool dir) : Object(Kind::URL), path(std::move(p)), directory(dir) {}
  std::string path;
  bool directory;
};

struct Bundle : Object {
  Bundle(std::string d, std::string e) : Object(Kind::Bundle), dir(std::move(d)), executable(std::move(e)) {}
  ~Bundle() override {
    if (handle) dlclose(handle);
  }
  std::string dir;
  std::string executable;
  void* handle = nullptr;
};

struct State {
  std::recursive_mutex mutex;
  std::unordered_set<const Object*> live;
  std::unordered_map<std::string, String*> constants;
};

State& state() {
  static State* s = new State;
  return *s;
}

template <typename T>
T* adopt(T* o) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.live.insert(o);
  if (!o->constant) count_live("cfobject", 1);
  return o;
}

// The object behind a reference if it is live and of the kind asked for. Caller holds
// the mutex.
template <typename T>
T* as(State& s, const void* ref, Kind kind) {
  auto* o = static_cast<const Object*>(ref);
  if (!ref || !s.live.count(o) || o->kind != kind) return nullptr;
  return static_cast<T*>(const_cast<Object*>(o));
}

bool is_dir(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The bundle's executable: <dir>/<last component without its extension>.
std::string executable_of(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  auto slash = d.rfind('/');
  std::string name = slash == std::string::npos ? d : d.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return d + "/" + name;
}

// Make the platform's own symbols global, so that a bundle that calls back into the
// platform resolves even when the platform was itself loaded with RTLD_LOCAL.
void promote_platform() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info dl{};
    if (dladdr(reinterpret_cast<void*>(&promote_platform), &dl) && dl.dli_fname)
      dlopen(dl.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  });
}

bool load(Bundle* b) {
  if (b->handle) return true;
  promote_platform();
  b->handle = dlopen(b->executable.c_str(), RTLD_NOW | RTLD_LOCAL);
  return b->handle != nullptr;
}

struct AllocatorTag {};
const AllocatorTag kSystemAllocator{};

}  // namespace
}  // namespace capvox::platform::cf

using namespace capvox::platform;
using namespace capvox::platform::cf;

extern "C" {

// As in Core Foundation, the default allocator is null; the system allocator is an
// object of its own. Both allocate with the C library.
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorSystemDefault = reinterpret_cast<CFAllocatorRef>(&kSystemAllocator);

CFTypeRef CFRetain(CFTypeRef ref) {
  record("CFRetain", {v(ref)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto* o = static_cast<const Object*>(ref);
  if (ref && s.live.count(o) && !o->constant) ++const_cast<Object*>(o)->refs;
  return ref;
}

void CFRelease(CFTypeRef ref) {
  record("CFRelease", {v(ref)});
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto* o = const_cast<Object*>(static_cast<const Object*>(ref));
  if (!ref || !s.live.count(o) || o->constant) return;
  if (--o->refs > 0) return;
  s.live.erase(o);
  delete o;
  count_live("cfobject", -1);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (enter("CFStringCreateWithCString", {v(cStr), encoding})) return nullptr;
  if (!cStr) return nullptr;
  std::string utf8;
  if (encoding == kCFStringEncodingUTF8) {
    utf8 = cStr;
    if (!text::valid_utf8(utf8)) return nullptr;
  } else if (encoding == kCFStringEncodingMacRoman) {
    utf8 = text::mac_roman_to_utf8(cStr);
  } else {
    return nullptr;
  }
  return reinterpret_cast<CFStringRef>(static_cast<Object*>(adopt(new String(std::move(utf8)))));
}

CFStringRef CFStringMakeConstantString(const char* cStr) {
  if (!cStr) return nullptr;
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto [it, added] = s.constants.try_emplace(cStr, nullptr);
  if (added) {
    it->second = new String(cStr);
    it->second->constant = true;
    adopt(it->second);
  }
  return reinterpret_cast<CFStringRef>(static_cast<Object*>(it->second));
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef, const FSRef* fsRef) {
  if (enter("CFURLCreateFromFSRef", {v(fsRef)})) return nullptr;
  std::string path;
  if (!folders::ref_path(fsRef, &path)) return nullptr;
  return reinterpret_cast<CFURLRef>(static_cast<Object*>(adopt(new URL(path, is_dir(path)))));
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory) {
  if (enter("CFURLCreateCopyAppendingPathComponent", {v(url), v(pathComponent), isDirectory})) return nullptr;
  State& s = state();
  std::lock_guard lock(s.mutex);
  URL* base = as<URL>(s, url, Kind::URL);
  String* comp = as<String>(s, pathComponent, Kind::String);
  if (!base || !comp) return nullptr;
  std::string path = base->path;
  if (path.empty() || path.back() != '/') path += '/';
  path += comp->utf8;
  return reinterpret_cast<CFURLRef>(static_cast<Object*>(adopt(new URL(path, isDirectory != 0))));
}

// A bundle is a directory; whether the URL was marked as one does not matter.
CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
  if (enter("CFBundleCreate", {v(bundleURL)})) return nullptr;
  State& s = state();
  std::lock_guard lock(s.mutex);
  URL* u = as<URL>(s, bundleURL, Kind::URL);
  if (!u || !is_dir(u->path)) return nullptr;
  auto* b = new Bundle(u->path, executable_of(u->path));
  return reinterpret_cast<CFBundleRef>(static_cast<Object*>(adopt(b)));
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle) {
  if (enter("CFBundleLoadExecutable", {v(bundle)})) return false;
  State& s = state();
  std::lock_guard lock(s.mutex);
  Bundle* b = as<Bundle>(s, bundle, Kind::Bundle);
  return b && load(b);
}

// Loads the executable first if nobody has.
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
  if (enter("CFBundleGetFunctionPointerForName", {v(bundle), v(functionName)})) return nullptr;
  State& s = state();
  std::lock_guard lock(s.mutex);
  Bundle* b = as<Bundle>(s, bundle, Kind::Bundle);
  String* name = as<String>(s, functionName, Kind::String);
  if (!b || !name || !load(b)) return nullptr;
  return dlsym(b->handle, name->utf8.c_str());
}

}  // extern "C"
