// The runtime: loading, the resolver, objects and their references.
#include "internal.h"

#include <platform/clock.h>
#include <platform/folders.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace capvox::host {

namespace {
// Null while no Runtime exists. The constructor sets it and the destructor clears it, and it is
// also what limits the process to one Runtime.
Runtime* g_runtime = nullptr;
// Set and cleared together with g_runtime. An Object or a service call that arrives after the
// Runtime is gone finds null here and does nothing.
detail::Impl* g_impl = nullptr;

// Where the plug-in's late-bound QuickDraw calls look, inside the frameworks folder.
constexpr char kQuickDrawLibrary[] = "ApplicationServices.framework/ApplicationServices";

// Follows symbolic links and accepts regular files only, so a folder with the right name does not
// count.
bool is_file(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The plug-in receives a plain function pointer with no context argument, so the way to the
// runtime leads through the global. The plug-in stays loaded after the Runtime ends, and a lookup
// made then gives null.
void* resolver(const char* name) {
  if (!g_runtime || !name) return nullptr;
  return g_runtime->resolve(name);
}
}  // namespace

namespace detail {

Impl* current() { return g_impl; }

uint64_t clock_us() { return static_cast<uint64_t>(platform::clock::now().count()); }

// Looks the address up without reading through it, so a stale pointer can be tested. The answer is
// only that a live object sits at this address: memory that has been reused passes as the new
// object.
ObjHeader* Impl::live(const void* p) const {
  if (!p) return nullptr;
  auto* h = static_cast<ObjHeader*>(const_cast<void*>(p));
  return objects.count(h) ? h : nullptr;
}

ClassInfo* Impl::find_class(std::string_view name) const {
  auto it = by_name.find(lower(name));
  return it == by_name.end() ? nullptr : it->second;
}

// Takes ownership of native, also on failure, when it is deleted here. The object starts with
// zeroed class data and one reference, which belongs to the caller.
ObjHeader* Impl::alloc(ClassInfo* cls, Native* native) {
  void* mem = nullptr;
  // Spare blocks come only from objects of exactly this class, so their size matches. They hold
  // old contents and are cleared to give the same start as calloc.
  if (cls == picture_cls && !spare_pictures.empty()) {
    mem = spare_pictures.back();
    spare_pictures.pop_back();
    std::memset(mem, 0, cls->total);
  } else {
    mem = std::calloc(1, cls->total);
  }
  if (!mem) {
    delete native;
    return nullptr;
  }
  auto* h = static_cast<ObjHeader*>(mem);
  h->refs = 1;
  h->magic = kObjMagic;
  h->cls = cls;
  h->native = native;
  // Reuses a set node kept by destroy, which spares an allocation. The new address must go into
  // the node before it is inserted, since the set places it by that value.
  if (!spare_nodes.empty()) {
    auto node = std::move(spare_nodes.back());
    spare_nodes.pop_back();
    node.value() = h;
    objects.insert(std::move(node));
  } else {
    objects.insert(h);
  }
  // Counts under the exact class only. An instance of a Timer subclass does not raise the count of
  // Timer.
  ++cls->live;
  return h;
}

void Impl::retain(ObjHeader* h) {
  if (h) ++h->refs;
}

// The count is 0 while destroy runs, so a lone release from a destructor ends at this test and
// does not start a second destroy.
void Impl::release(ObjHeader* h) {
  if (!h || h->refs == 0) return;
  if (--h->refs == 0) destroy(h);
}

// Takes an object apart once its last reference is gone. It stays in objects while the class
// destructors run, so services called from them still accept the handle. Handlers, timer entry,
// set entry, native part and memory follow in that order.
void Impl::destroy(ObjHeader* h) {
  // Most derived class first, as the host's destructors run.
  for (auto* c = h->cls; c; c = c->super) {
    if (!c->destructor) continue;
    try {
      c->destructor(reinterpret_cast<REALobject>(h));
    } catch (...) {
      // Keeps the first exception and goes on with the remaining destructors. rethrow_pending
      // raises it later, when control is back in host code.
      if (!pending) pending = std::current_exception();
    }
  }
  // Reference fields of class data are left alone: each class's destructor empties
  // the fields it owns.
  drop_handlers(h);
  // The timer list holds bare pointers, so the entry must go before the memory does.
  std::erase(timers, h);
  // Extracting instead of erasing keeps the node for the next alloc.
  auto node = objects.extract(h);
  // Runs once, as the capacity stays above zero afterwards. Reserving kSpare entries for both
  // lists means the pushes below do not have to allocate.
  if (spare_nodes.capacity() == 0) spare_nodes.reserve(kSpare), spare_pictures.reserve(kSpare);
  if (spare_nodes.size() < kSpare) spare_nodes.push_back(std::move(node));
  --h->cls->live;
  delete h->native;
  // A picture block may be kept as a spare, so the mark of an object is removed. alloc sets it
  // again.
  h->magic = 0;
  if (h->cls == picture_cls && spare_pictures.size() < kSpare)
    spare_pictures.push_back(h);
  else
    std::free(h);
}

// Makes objects that need no arguments. String, Picture and the application class are refused here
// and give null, as does a null class.
ObjHeader* Impl::new_instance(ClassInfo* cls) {
  if (!cls || cls == string_cls || cls == picture_cls || cls == app_cls) return nullptr;
  // Folder items and memory blocks start out empty through their own makers. cls is passed along
  // so that a subclass gets an instance of its own type.
  if (cls->is_a(folder_cls)) return new_folder_item("", cls);
  if (cls->is_a(memblock_cls)) return new_memory_block(0, cls);
  Native* native = nullptr;
  // A subclass needs the native part of its built-in base, hence is_a and not a plain comparison.
  if (cls->is_a(movie_cls)) native = new MovieNative;
  if (cls->is_a(timer_cls)) native = new TimerNative;
  ObjHeader* h = alloc(cls, native);
  if (h && cls->is_a(timer_cls)) {
    auto* t = reinterpret_cast<TimerData*>(data(h, timer_cls));
    // Written straight to the fields, so the timer is not armed at creation. It starts with mode 0
    // and period 1000, and destroy takes it off the timers list again.
    t->mode = 0;
    t->period = 1000;
    timers.push_back(h);
  }
  return h;
}

// Does nothing while an event is being dispatched, so parked handlers are not freed in the middle
// of a call and an exception waits for the outermost level.
void Impl::rethrow_pending() {
  if (dispatching == 0) graveyard.clear();
  if (pending && dispatching == 0) {
    auto e = pending;
    // Cleared before the throw, so that the same exception is not raised a second time by the next
    // call.
    pending = nullptr;
    std::rethrow_exception(e);
  }
}

}  // namespace detail

// ---- Object ----

Object Object::adopt(REALobject p) {
  // Takes over a reference the caller already owns, so the count does not change. A handle that is
  // not live gives an empty Object.
  Object o;
  if (g_impl && g_impl->live(p)) o.p_ = p;
  return o;
}

// Adds a reference of its own, leaving the caller's in place.
Object Object::retain(REALobject p) {
  Object o;
  if (auto* h = g_impl ? g_impl->live(p) : nullptr) {
    g_impl->retain(h);
    o.p_ = p;
  }
  return o;
}

// Copying from an Object whose target is no longer live gives an empty one.
Object::Object(const Object& o) : p_(nullptr) {
  if (auto* h = g_impl ? g_impl->live(o.p_) : nullptr) {
    g_impl->retain(h);
    p_ = o.p_;
  }
}

Object::Object(Object&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }

// The parameter is already a copy or a moved value. After the swap it holds the old reference and
// releases it on return, which also covers assigning an Object to itself.
Object& Object::operator=(Object o) noexcept {
  std::swap(p_, o.p_);
  return *this;
}

Object::~Object() { reset(); }

// Hands the reference to the caller without lowering the count; the caller must release it.
REALobject Object::release() {
  REALobject p = p_;
  p_ = nullptr;
  return p;
}

// The member is cleared before the release, because a release can run destructors and drop
// handlers that may reach this Object again.
void Object::reset() {
  REALobject p = p_;
  p_ = nullptr;
  if (auto* h = g_impl ? g_impl->live(p) : nullptr) g_impl->release(h);
}

// ---- Runtime ----

Runtime::Runtime(Options options) {
  // Thrown before anything is allocated, so the existing Runtime is not disturbed.
  if (g_runtime) throw Error("a Runtime already exists in this process");
  impl_ = new Impl(std::move(options));
  for (auto& s : impl_->options.removed_services) impl_->removed.insert(s);
  g_runtime = this;
  g_impl = impl_;
  impl_->add_builtins();
  impl_->add_services();
}

Runtime::~Runtime() {
  auto* im = impl_;
  // Objects still alive go without their destructors: the plug-in may hold them in
  // its own globals, and its code must not run against a runtime being torn down.
  // Handlers may hold references of host code (even to their own instance). Detach
  // the runtime first, so dropping those references runs nothing against it.
  auto handlers = std::move(im->handlers);
  auto graveyard = std::move(im->graveyard);
  g_runtime = nullptr;
  g_impl = nullptr;
  // Runs after the globals are cleared. An Object captured by a handler then finds no runtime in
  // reset and leaves its target alone, and the loop below frees that target.
  handlers.clear();
  graveyard.clear();
  // Frees the remaining objects whatever their counts are, walking a copy of the set.
  for (auto* h : std::vector<detail::ObjHeader*>(im->objects.begin(), im->objects.end())) {
    delete h->native;
    h->magic = 0;
    std::free(h);
  }
  im->objects.clear();
  // Buffers from PluginGetStringData that were not given back. They came from malloc, so free
  // matches.
  for (const void* p : im->string_data) std::free(const_cast<void*>(p));
  // The plug-in stays loaded: hosts never unload it, and its registered tables and
  // process-wide caches must outlive this object.
  delete im;
}

Runtime* Runtime::current() { return g_runtime; }
const Options& Runtime::options() const { return impl_->options; }

// Finds the binary that holds this code by asking the loader about the address of resolver, and
// names libcapvox.so in the same folder. If that fails, the bare name is left to the loader's own
// search.
std::string Runtime::default_plugin_path() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&resolver), &info) || !info.dli_fname) return "libcapvox.so";
  // The loader's name may be relative to a run path ("bin/../lib"): name the real folder.
  char resolved[PATH_MAX];
  std::string self = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  auto slash = self.rfind('/');
  // The slash is kept: "/opt/x/host" has its last slash at 6, so 7 characters remain and the
  // result is "/opt/x/libcapvox.so".
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "libcapvox.so";
}

bool Runtime::load(const std::string& path) {
  if (impl_->loaded) {
    impl_->error = "a plug-in is already loaded";
    return false;
  }
  // A missing file is named with the folder it was looked for in, so a broken or
  // half-moved installation says what is missing rather than failing later.
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && !is_file(path)) {
    impl_->error = "cannot find the plug-in " + path + " (looked for " + path.substr(slash + 1) + " in " +
                   (slash ? path.substr(0, slash) : "/") + ")";
    return false;
  }
  // Without the QuickDraw library the plug-in loads but can never make a frame buffer.
  const std::string frameworks = platform::frameworks_folder();
  const std::string quickdraw = frameworks + "/" + kQuickDrawLibrary;
  if (frameworks.empty() || !is_file(quickdraw)) {
    impl_->error = frameworks.empty() ? std::string("cannot find the QuickDraw library: no frameworks folder")
                                      : "cannot find the QuickDraw library " + quickdraw + " (looked for " +
                                            kQuickDrawLibrary + " in the frameworks folder " + frameworks + ")";
    return false;
  }
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    const char* e = dlerror();
    impl_->error = std::string("cannot load ") + path + ": " + (e ? e : "unknown error");
    return false;
  }
  auto entry = reinterpret_cast<void (*)(REALResolver)>(dlsym(dl, "REALPluginMain"));
  if (!entry) {
    impl_->error = path + " has no REALPluginMain";
    dlclose(dl);
    return false;
  }
  impl_->dl = dl;
  return impl_->enter(entry);
}

bool detail::Impl::enter(void (*plugin_main)(REALResolver)) {
  if (loaded) {
    error = "a plug-in is already loaded";
    return false;
  }
  if (!plugin_main) {
    error = "no entry point";
    return false;
  }
  loaded = true;
  error.clear();
  try {
    plugin_main(&resolver);
  } catch (const std::exception& e) {
    error = std::string("the plug-in's entry threw: ") + e.what();
    return false;
  } catch (...) {
    error = "the plug-in's entry threw";
    return false;
  }
  rethrow_pending();
  return true;
}

std::string Runtime::error() const { return impl_->error; }
int32_t Runtime::plugin_version() const { return impl_->plugin_version; }
// A refused class does not make load fail, so this list has to be read even after load returned
// true.
std::vector<std::string> Runtime::registration_errors() const { return impl_->reg_errors; }

std::vector<std::string> Runtime::class_names() const {
  std::vector<std::string> out;
  for (auto* c : impl_->plugin_order) out.push_back(c->name);
  return out;
}

// Returns the registered record itself, including the offset and event words written into it.
const REALclassDefinition* Runtime::definition(const std::string& class_name) const {
  auto* c = impl_->find_class(class_name);
  return c ? c->def : nullptr;
}

// Gives the same answer as resolve but leaves the lookup count alone.
void* Runtime::service(const std::string& name) const {
  if (impl_->removed.count(name)) return nullptr;
  auto it = impl_->services.find(name);
  return it == impl_->services.end() ? nullptr : it->second;
}

void* Runtime::resolve(const char* service) {
  if (!service) return nullptr;
  std::string name = service;
  // Counted before the tests below, so requests that end in null are recorded as well.
  ++impl_->lookups[name];
  if (impl_->removed.count(name)) return nullptr;
  auto it = impl_->services.find(name);
  return it == impl_->services.end() ? nullptr : it->second;
}

// Turns the cases new_instance would answer with null into errors that name the reason. The
// application class is reported as unknown.
Object Runtime::make(const std::string& class_name) {
  auto* cls = impl_->find_class(class_name);
  if (!cls || cls == impl_->app_cls) throw Error("unknown class '" + class_name + "'");
  if (cls == impl_->string_cls) throw Error("strings are made with Runtime::string()");
  if (cls == impl_->picture_cls) throw Error("pictures are made with Runtime::picture()");
  auto* h = impl_->new_instance(cls);
  if (!h) throw Error("cannot make an instance of '" + class_name + "'");
  // The new object already has the one reference alloc gave it. adopt takes that over; retain
  // would leave a count of 2 and the object would not be freed.
  return Object::adopt(reinterpret_cast<REALobject>(h));
}

namespace {
detail::ObjHeader* need(detail::Impl* im, const Object& obj, const std::string& what) {
  auto* h = im->live(obj.get());
  if (!h) throw Error(what + ": nil object");
  return h;
}

// The instance is held for the length of a call, as hosts do, so that host code
// dropping the last reference inside an event does not pull it from under the routine.
struct Hold {
  detail::Impl* im;
  detail::ObjHeader* h;
  Hold(detail::Impl* i, detail::ObjHeader* o) : im(i), h(o) { im->retain(h); }
  ~Hold() { im->release(h); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};
}  // namespace

// The inner block matters: the hold ends before rethrow_pending. If this was the last reference,
// the object is destroyed there, and an exception from its destructor is raised by this call and
// not by a later one.
Value Runtime::get(const Object& obj, const std::string& property) {
  Value v;
  {
    Hold hold(impl_, need(impl_, obj, property));
    v = impl_->get_prop(hold.h, property);
  }
  impl_->rethrow_pending();
  return v;
}

void Runtime::set(const Object& obj, const std::string& property, const Value& value) {
  {
    Hold hold(impl_, need(impl_, obj, property));
    impl_->set_prop(hold.h, property, value);
  }
  impl_->rethrow_pending();
}

// Passes the caller's own vector on, so changes made to the arguments during the call are visible
// to the caller.
Value Runtime::call(const Object& obj, const std::string& method, std::vector<Value>& args) {
  Value v;
  {
    Hold hold(impl_, need(impl_, obj, method));
    v = impl_->call_method(hold.h, hold.h->cls, method, args, false);
  }
  impl_->rethrow_pending();
  return v;
}

Value Runtime::call(const Object& obj, const std::string& method, std::vector<Value>&& args) {
  // args has a name here and so counts as an lvalue, which selects the overload above instead of
  // calling this one again.
  return call(obj, method, args);
}

// There is no instance to hold, so a null object goes to call_method, and the last argument
// selects the shared methods.
Value Runtime::call_shared(const std::string& class_name, const std::string& method, std::vector<Value>&& args) {
  auto* cls = impl_->find_class(class_name);
  if (!cls) throw Error("unknown class '" + class_name + "'");
  auto v = impl_->call_method(nullptr, cls, method, args, true);
  impl_->rethrow_pending();
  return v;
}

void Runtime::on_event(const Object& obj, const std::string& event, std::function<void()> handler) {
  impl_->attach(need(impl_, obj, event), event, std::move(handler));
}

}  // namespace capvox::host
