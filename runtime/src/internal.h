// Internals of the host runtime: classes, objects, declarations, the service table.
// For its own sources, the testing library and white-box tests, which define
// CAPVOX_HOST_PRIVATE; host programs use capvox/host.h alone.
#pragma once

#ifndef CAPVOX_HOST_PRIVATE
#error "a private header of the host runtime: host code includes <capvox/host.h>"
#endif

// Marks an internal routine that white-box tests and fuzzers call (the declaration
// parser): exported beside the public API, listed by scripts/check-exports.sh's rule.
#define CAPVOX_HOST_WHITEBOX __attribute__((visibility("default")))

#include <capvox/host.h>

#include <ffi.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace capvox::host::detail {

// ---- Declarations in the host language ----

struct Type {
  enum Base : uint8_t { Integer, Boolean, Double, String, Object };
  Base base = Integer;
  std::string cls;  // class name of an Object type, as written
  CAPVOX_HOST_WHITEBOX std::string name() const;
  bool is_ref() const { return base == String || base == Object; }
};

struct Param {
  std::string name;
  Type type;
  bool byref = false;
};

struct Decl {
  std::string name;
  std::vector<Param> params;
  std::optional<Type> result;
};

std::string lower(std::string_view s);
CAPVOX_HOST_WHITEBOX bool is_identifier(std::string_view s);
// A type name: the four primitives, or a class name (checked against the classes by
// the caller). Unsupported host primitives (Single, Int64, Color, ...) are refused.
CAPVOX_HOST_WHITEBOX std::optional<Type> parse_type(std::string_view name, std::string* error);
// "Name", "Name as T", "Name(a as T, byref b as U) as R"; keywords in any case.
CAPVOX_HOST_WHITEBOX std::optional<Decl> parse_decl(std::string_view text, std::string* error);

// ---- Classes and objects ----

struct ClassInfo;

struct PropInfo {
  std::string name;
  Type type;
  void* getter = nullptr;
  void* setter = nullptr;
  uintptr_t param = 0;
  ClassInfo* owner = nullptr;
};

struct MethodInfo {
  Decl decl;
  void* routine = nullptr;
  void* setter = nullptr;
  ClassInfo* owner = nullptr;
};

struct EventInfo {
  Decl decl;
  ClassInfo* owner = nullptr;
};

enum class NativeKind { None, String, Picture, FolderItem, MemoryBlock, Movie, Timer };

struct ClassInfo {
  std::string name;
  ClassInfo* super = nullptr;
  REALclassDefinition* def = nullptr;
  bool plugin = false;  // registered by the plug-in (not built in)
  size_t offset = 0;    // class data offset within an instance
  size_t size = 0;      // class data size (rounded to 16)
  size_t total = 0;     // bytes of an instance
  void (*destructor)(REALobject) = nullptr;
  NativeKind native = NativeKind::None;
  std::vector<PropInfo> props;
  std::vector<MethodInfo> methods;
  std::vector<MethodInfo> shared;
  std::vector<std::unique_ptr<EventInfo>> events;
  std::vector<std::pair<std::string, void*>> event_instances;  // lower-case event name, routine
  int64_t live = 0;

  bool is_a(const ClassInfo* other) const {
    for (auto* c = this; c; c = c->super)
      if (c == other) return true;
    return false;
  }
};

// Native part of a built-in object, deleted after the class destructors ran.
struct Native {
  virtual ~Native() = default;
};

// Every host object starts with this header. Its first four words are the string
// record that old hosts' plug-ins read directly, so a REALstring points at a
// REALstringRecord; other objects leave words 1 to 3 zero.
struct ObjHeader {
  uintptr_t refs;
  const char* bytes_minus_one;
  uintptr_t reserved;
  uintptr_t length;
  uint64_t magic;
  ClassInfo* cls;
  Native* native;
  uint64_t reserved2;
};
static_assert(offsetof(ObjHeader, refs) == offsetof(REALstringRecord, referenceCount));
static_assert(offsetof(ObjHeader, bytes_minus_one) == offsetof(REALstringRecord, bytesMinusOne));
static_assert(offsetof(ObjHeader, length) == offsetof(REALstringRecord, length));
constexpr uint64_t kObjMagic = 0x43617076784f626aull;
constexpr size_t kHeaderSize = (sizeof(ObjHeader) + 15) / 16 * 16;

struct StringNative : Native {
  std::string bytes;
  uint32_t encoding = 0;
};

struct PictureNative : Native {
  void* context = nullptr;  // desktop: CGContextRef
  void* image = nullptr;    // console and web: gdImagePtr
  int locks = 0;
  int clears = 0;
  ~PictureNative() override;
  // A program that reads every frame makes and drops a picture a frame: their records
  // are kept for the next ones rather than allocated each time.
  static void* operator new(size_t size);
  static void operator delete(void* p);
};

struct FolderItemNative : Native {
  std::string path;
};

struct MemoryBlockNative : Native {
  std::vector<uint8_t> bytes;
};

struct MovieNative : Native {
  void* movie = nullptr;
};

struct TimerNative : Native {
  bool armed = false;
  uint64_t due = 0;  // microseconds of the platform clock
  uint64_t seq = 0;  // arming order, breaks ties
};

// Class data of the built-in classes.
struct TimerData {
  int32_t mode;    // 0 off, 1 single, 2 multiple
  int32_t period;  // milliseconds
};
struct PictureData {
  int32_t width;
  int32_t height;
  bool has_alpha;
};
struct MemoryBlockData {
  int32_t size;
};

// A handler of one event on one instance, with the routine handed to the plug-in.
struct Handler {
  std::shared_ptr<const std::function<void()>> fn;  // shared, so a dispatch holds it without a copy
  ffi_cif cif{};
  std::vector<ffi_type*> types;
  ffi_closure* closure = nullptr;
  void* code = nullptr;
  ~Handler();
};

struct Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  void* dl = nullptr;
  bool loaded = false;
  std::string error;
  std::vector<std::string> reg_errors;
  int32_t plugin_version = -1;

  std::vector<std::unique_ptr<ClassInfo>> classes;
  std::map<std::string, ClassInfo*> by_name;  // lower-case name
  std::vector<ClassInfo*> plugin_order;
  std::map<uintptr_t, EventInfo*> event_words;
  ClassInfo* string_cls = nullptr;
  ClassInfo* picture_cls = nullptr;
  ClassInfo* folder_cls = nullptr;
  ClassInfo* memblock_cls = nullptr;
  ClassInfo* movie_cls = nullptr;
  ClassInfo* timer_cls = nullptr;
  ClassInfo* app_cls = nullptr;

  std::map<std::string, void*> services;
  std::set<std::string> removed;
  std::map<std::string, int> lookups;

  std::unordered_set<ObjHeader*> objects;
  // Released pictures' memory and table nodes, for the next pictures (one a frame).
  static constexpr size_t kSpare = 16;
  std::vector<decltype(objects)::node_type> spare_nodes;
  std::vector<void*> spare_pictures;
  ~Impl() {
    for (void* p : spare_pictures) std::free(p);
  }
  std::map<std::pair<ObjHeader*, EventInfo*>, std::unique_ptr<Handler>> handlers;
  std::vector<std::unique_ptr<Handler>> graveyard;  // replaced while dispatching
  int dispatching = 0;
  std::exception_ptr pending;  // thrown by host code inside a plug-in call

  std::vector<ObjHeader*> timers;
  uint64_t timer_seq = 0;
  std::unordered_set<const void*> string_data;  // buffers handed out, not yet disposed

  // runtime.cpp
  // Calls the plug-in's entry point with the resolver; false with `error` set.
  bool enter(void (*plugin_main)(REALResolver));
  ObjHeader* live(const void* p) const;
  ClassInfo* find_class(std::string_view name) const;
  ObjHeader* alloc(ClassInfo* cls, Native* native = nullptr);
  void retain(ObjHeader* h);
  void release(ObjHeader* h);
  void destroy(ObjHeader* h);
  char* data(ObjHeader* h, const ClassInfo* owner) const { return reinterpret_cast<char*>(h) + owner->offset; }
  ObjHeader* new_instance(ClassInfo* cls);  // any creatable class, null otherwise
  void rethrow_pending();

  // registry.cpp
  void add_builtins();
  bool register_class(REALclassDefinition* def, bool plugin);
  const PropInfo* find_prop(const ClassInfo* cls, std::string_view name) const;
  std::vector<const MethodInfo*> find_methods(const ClassInfo* cls, std::string_view name) const;
  EventInfo* find_event(const ClassInfo* cls, std::string_view name) const;

  // invoke.cpp
  Value get_prop(ObjHeader* h, std::string_view name);
  void set_prop(ObjHeader* h, std::string_view name, const Value& v);
  Value call_method(ObjHeader* h, ClassInfo* cls, std::string_view name, std::vector<Value>& args, bool shared);
  void attach(ObjHeader* h, std::string_view event, std::function<void()> fn);
  void* event_routine(ObjHeader* h, uintptr_t word);
  void drop_handlers(ObjHeader* h);

  // strings.cpp
  ObjHeader* new_string(std::string bytes, uint32_t encoding);
  StringNative* str(const void* p) const;
  ObjHeader* convert(ObjHeader* s, uint32_t encoding);

  // media.cpp
  ObjHeader* new_picture(int32_t w, int32_t h, int32_t depth, std::optional<uint32_t> alpha_info, bool has_alpha,
                         std::string* why);
  PictureNative* pic(const void* p) const;
  // Of the built-in class, or of a plug-in class derived from it.
  ObjHeader* new_folder_item(std::string path, ClassInfo* cls = nullptr);
  ObjHeader* new_memory_block(int32_t size, ClassInfo* cls = nullptr);

  // timers.cpp
  ObjHeader* next_armed() const;
  void timer_arm(ObjHeader* h);
  void timer_fire(ObjHeader* h);
  bool run(uint64_t deadline, const std::function<bool()>* done);

  // services.cpp
  void add_services();
};

Impl* current();
uint64_t clock_us();

// libffi helpers.
ffi_type* ffi_of(const Type& t);
ffi_type* ffi_uintptr();

}  // namespace capvox::host::detail

namespace capvox::host {
struct Runtime::Impl : detail::Impl {
  using detail::Impl::Impl;
};
}  // namespace capvox::host
