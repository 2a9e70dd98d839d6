// Class registration: the built-in classes and the plug-in's definitions, checked
// before anything of them is kept.
#include "internal.h"

#include <capvox/class_definition.h>

#include <strings.h>
#include <sys/stat.h>

#include <cstring>

namespace capvox::host::detail {

namespace {

// Compares names without regard to case, so "size" matches "Size". The lengths are compared first
// because a string_view need not end in a zero byte: strncasecmp then reads exactly the bytes both
// views own.
bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Gives the bytes a standard accessor covers in the class data, for the bounds check in
// register_class. Whatever is not an Integer, Boolean or Double is held as a pointer, so it takes
// pointer width.
size_t width_of(const Type& t) {
  switch (t.base) {
    case Type::Integer: return sizeof(int32_t);
    case Type::Boolean: return 1;
    case Type::Double: return sizeof(double);
    default: return sizeof(void*);
  }
}

// Tables bigger than this are taken for garbage words rather than real tables.
constexpr uintptr_t kMaxEntries = 4096;
// 16,777,216 bytes. With this limit checked first, rounding the size up to 16 in register_class
// cannot wrap around.
constexpr uintptr_t kMaxDataSize = uintptr_t{1} << 24;

// ---- Built-in classes ----

#define STD kREALStandardAccessor
// The property tables store accessors as untyped pointers, so this cast drops the signature and
// the compiler no longer checks it against the property's type.
#define FN(f) reinterpret_cast<void*>(&f)

// The handle is checked before use: no runtime, a dead object or an object that is not a timer
// makes the call do nothing. The field is found through timer_cls rather than the object's own
// class, so a subclass instance writes the Timer part of its data. timer_arm comes after the store
// because it has to see the new mode.
void timer_set_mode(REALobject o, uintptr_t, int32_t v) {
  auto* im = current();
  auto* h = im ? im->live(o) : nullptr;
  if (!h || !h->cls->is_a(im->timer_cls)) return;
  reinterpret_cast<TimerData*>(im->data(h, im->timer_cls))->mode = v;
  im->timer_arm(h);
}

// Works as timer_set_mode does, with the same order: the period is stored first, then the timer is
// armed again.
void timer_set_period(REALobject o, uintptr_t, int32_t v) {
  auto* im = current();
  auto* h = im ? im->live(o) : nullptr;
  if (!h || !h->cls->is_a(im->timer_cls)) return;
  reinterpret_cast<TimerData*>(im->data(h, im->timer_cls))->period = v;
  im->timer_arm(h);
}

// The path lives in the native part of the object, not in its class data, so a standard accessor
// cannot reach it. dynamic_cast gives null both for an object without a native part and for one of
// another kind, and either reads as a null string. Each read makes a new string object.
REALstring folder_native_path(REALobject o, uintptr_t) {
  auto* im = current();
  auto* h = im ? im->live(o) : nullptr;
  auto* f = h ? dynamic_cast<FolderItemNative*>(h->native) : nullptr;
  if (!f) return nullptr;
  return reinterpret_cast<REALstring>(im->new_string(f->path, kREALEncodingUTF8));
}

// Asks the file system on each read, so the answer follows the disk. A folder counts as existing
// too, since only the success of stat matters. An empty path, or a path stat cannot reach, gives
// false.
bool folder_exists(REALobject o, uintptr_t) {
  auto* im = current();
  auto* h = im ? im->live(o) : nullptr;
  auto* f = h ? dynamic_cast<FolderItemNative*>(h->native) : nullptr;
  struct stat st{};
  return f && !f->path.empty() && ::stat(f->path.c_str(), &st) == 0;
}

// Reads take the standard accessor straight to the field, while writes go through the setters
// above because a change must also arm the timer. The offsets count from the start of TimerData,
// not from the start of the object.
REALproperty timer_props[] = {
    {0, "Mode", "Integer", 0, STD, FN(timer_set_mode), offsetof(TimerData, mode), 0, 0, 0},
    {0, "Period", "Integer", 0, STD, FN(timer_set_period), offsetof(TimerData, period), 0, 0, 0},
};
// The second value is overwritten by register_class with the event's host word, so this table must
// stay writable.
REALevent timer_events[] = {{"Action", 0}};

// These fields have a getter but no setter. Their offsets are checked against sizeof(PictureData)
// when the class is registered.
REALproperty picture_props[] = {
    {0, "Width", "Integer", 0, STD, nullptr, offsetof(PictureData, width), 0, 0, 0},
    {0, "Height", "Integer", 0, STD, nullptr, offsetof(PictureData, height), 0, 0, 0},
    {0, "HasAlphaChannel", "Boolean", 0, STD, nullptr, offsetof(PictureData, has_alpha), 0, 0, 0},
};

// Both values are computed by routines. FolderItem has no class data of its own, so a standard
// accessor here would be refused: a String needs pointer width and 0 bytes are available.
REALproperty folder_props[] = {
    {0, "NativePath", "String", 0, FN(folder_native_path), nullptr, 0, 0, 0, 0},
    {0, "Exists", "Boolean", 0, FN(folder_exists), nullptr, 0, 0, 0, 0},
};

REALproperty memblock_props[] = {
    {0, "Size", "Integer", 0, STD, nullptr, offsetof(MemoryBlockData, size), 0, 0, 0},
};

#undef FN
#undef STD

using capvox::ClassDefinition;

// Registration keeps a pointer to the record and writes into it and its event table, so these
// definitions need static storage and cannot be const. A later Runtime in the same process
// registers the same records again and overwrites what the earlier one wrote.
REALclassDefinition string_def = ClassDefinition("String", 0);
REALclassDefinition picture_def = ClassDefinition("Picture", sizeof(PictureData)).properties(picture_props);
REALclassDefinition folder_def = ClassDefinition("FolderItem", 0).properties(folder_props);
REALclassDefinition memblock_def = ClassDefinition("MemoryBlock", sizeof(MemoryBlockData)).properties(memblock_props);
REALclassDefinition movie_def = ClassDefinition("Movie", 0);
REALclassDefinition timer_def =
    ClassDefinition("Timer", sizeof(TimerData)).properties(timer_props).events(timer_events);
// Only one of these three application classes is registered in a run, chosen by the options in
// add_builtins.
REALclassDefinition desktop_app_def = ClassDefinition("Application", 0);
REALclassDefinition console_app_def = ClassDefinition("ConsoleApplication", 0);
REALclassDefinition web_app_def = ClassDefinition("WebApplication", 0);

}  // namespace

// Runs from the Runtime constructor, ahead of any plug-in, because a definition can only name a
// super class that is already registered.
void Impl::add_builtins() {
  // Registers with plugin set to false, which keeps the built-ins out of plugin_order. The native
  // kind is set afterwards because register_class fills in only what the super class has, or None.
  // Classes that later derive from this one copy the kind from here. A refused record gives null.
  auto reg = [&](REALclassDefinition& d, NativeKind kind) {
    if (!register_class(&d, false)) return static_cast<ClassInfo*>(nullptr);
    auto* c = find_class(d.name);
    c->native = kind;
    return c;
  };
  string_cls = reg(string_def, NativeKind::String);
  picture_cls = reg(picture_def, NativeKind::Picture);
  folder_cls = reg(folder_def, NativeKind::FolderItem);
  memblock_cls = reg(memblock_def, NativeKind::MemoryBlock);
  movie_cls = reg(movie_def, NativeKind::Movie);
  timer_cls = reg(timer_def, NativeKind::Timer);
  // The names of the other two kinds stay unknown. In a desktop run, looking up
  // "ConsoleApplication" finds nothing, and a class naming it as its super class is refused.
  switch (options.kind) {
    case AppKind::Desktop: app_cls = reg(desktop_app_def, NativeKind::None); break;
    case AppKind::Console: app_cls = reg(console_app_def, NativeKind::None); break;
    case AppKind::Web: app_cls = reg(web_app_def, NativeKind::None); break;
  }
}

// Searches from the given class up to its root, so a property declared again in a subclass hides
// the inherited one. The result points into the class's own list, which is complete before the
// class is kept.
const PropInfo* Impl::find_prop(const ClassInfo* cls, std::string_view name) const {
  for (auto* c = cls; c; c = c->super)
    for (auto& p : c->props)
      if (same(p.name, name)) return &p;
  return nullptr;
}

// Collects matches instead of stopping at the first, since several methods may share a name. Those
// of the most derived class come first. Shared methods are kept in a separate list and are not
// searched.
std::vector<const MethodInfo*> Impl::find_methods(const ClassInfo* cls, std::string_view name) const {
  std::vector<const MethodInfo*> out;
  for (auto* c = cls; c; c = c->super)
    for (auto& m : c->methods)
      if (same(m.decl.name, name)) out.push_back(&m);
  return out;
}

// Returns the EventInfo itself, not a copy: its address doubles as the event's host word.
EventInfo* Impl::find_event(const ClassInfo* cls, std::string_view name) const {
  for (auto* c = cls; c; c = c->super)
    for (auto& e : c->events)
      if (same(e->decl.name, name)) return e.get();
  return nullptr;
}

// Checks the record from the outside in and builds a separate ClassInfo on the way. Until the last
// check has passed, neither the lookup maps nor the caller's record are changed, so a refusal
// leaves just one line in reg_errors, for the first problem found. The record must outlive the
// registration, as its address is kept.
bool Impl::register_class(REALclassDefinition* def, bool plugin) {
  std::string label = "class definition";
  // Captures label by reference, so refusals after the name is known carry the class name instead
  // of the general label.
  auto refuse = [&](const std::string& why) {
    reg_errors.push_back(label + ": " + why);
    return false;
  };
  if (!def) return refuse("null record");
  // The version comes before the other fields because their layout is only known for the expected
  // version.
  if (def->version != kREALClassDefinitionVersion)
    return refuse("record version " + std::to_string(def->version) + ", expected " +
                  std::to_string(kREALClassDefinitionVersion));
  if (!def->name) return refuse("no class name");
  label = std::string("class '") + def->name + "'";
  if (!is_identifier(def->name)) return refuse("malformed class name");
  // The lookup ignores case and covers the built-ins, so "timer" is refused next to "Timer".
  if (find_class(def->name)) return refuse("a class of this name is already registered");
  ClassInfo* super = nullptr;
  if (def->superName) {
    // The super class must have been registered earlier. Class names used as property types are
    // not bound by this order.
    super = find_class(def->superName);
    if (!super) return refuse(std::string("unknown super class '") + def->superName + "'");
    if (super == string_cls || super == app_cls)
      return refuse(std::string("class '") + def->superName + "' cannot be subclassed");
  }
  if (def->dataSize > kMaxDataSize) return refuse("class data size " + std::to_string(def->dataSize) + " is too large");

  // A uniform view of the five tables, so that one loop can check their counts and pointers before
  // an entry is read.
  struct Table {
    const char* what;
    const void* table;
    uintptr_t count;
  };
  for (const Table& t : {Table{"properties", def->properties, def->propertyCount},
                         Table{"methods", def->methods, def->methodCount},
                         Table{"events", def->events, def->eventCount},
                         Table{"event instances", def->eventInstances, def->eventInstanceCount},
                         Table{"shared methods", def->sharedMethods, def->sharedMethodCount}}) {
    if (t.count > kMaxEntries) return refuse(std::string(t.what) + ": count " + std::to_string(t.count) + " is too large");
    // A null table is fine as long as its count is 0.
    if (t.count > 0 && !t.table)
      return refuse(std::string(t.what) + ": count " + std::to_string(t.count) + " but no table");
  }

  auto ci = std::make_unique<ClassInfo>();
  ci->name = def->name;
  ci->super = super;
  ci->def = def;
  ci->plugin = plugin;
  // Rounds up to a multiple of 16: 20 bytes become 32, 16 stay 16 and 0 stays 0. The bounds check
  // for properties still uses the declared size, not the rounded one.
  ci->size = (def->dataSize + 15) / 16 * 16;
  // Class data is laid out base class first. If the super class starts at offset h and has a
  // rounded size of 32, this class starts at h + 32. total therefore covers the whole chain, and
  // alloc asks for that many bytes.
  ci->offset = super ? super->offset + super->size : kHeaderSize;
  ci->total = ci->offset + ci->size;
  ci->destructor = reinterpret_cast<void (*)(REALobject)>(def->destructor);
  ci->native = super ? super->native : NativeKind::None;

  std::string why;
  // A class type may name a class the plug-in registers later (a device's input list
  // is registered after the device), so class names are resolved when used.

  for (uintptr_t i = 0; i < def->propertyCount; ++i) {
    const REALproperty& p = def->properties[i];
    std::string at = "property " + std::to_string(i);
    if (!p.name) return refuse(at + ": no name");
    at += std::string(" '") + p.name + "'";
    if (!is_identifier(p.name)) return refuse(at + ": malformed name");
    if (!p.type) return refuse(at + ": no type");
    auto type = parse_type(p.type, &why);
    if (!type) return refuse(at + ": " + why);
    // A getter is required, but the setter may be null.
    if (!p.getter) return refuse(at + ": no getter");
    bool std_get = p.getter == kREALStandardAccessor, std_set = p.setter == kREALStandardAccessor;
    // The offset is tested first so that the unsigned subtraction cannot wrap. With 8 bytes of
    // data, an Integer at 4 fits (4 > 4 is false), a Double at 4 does not (8 > 4), and an offset
    // of 12 stops at the first test. For a property with its own routines, param is not treated as
    // an offset and goes unchecked.
    if ((std_get || std_set) && (p.param > def->dataSize || width_of(*type) > def->dataSize - p.param))
      return refuse(at + ": standard accessor field at offset " + std::to_string(p.param) + " (" +
                    std::to_string(width_of(*type)) + " bytes) lies outside the class data (" +
                    std::to_string(def->dataSize) + " bytes)");
    // Looks only at this class. Repeating a name from a super class is allowed, and find_prop then
    // returns the derived one.
    for (auto& other : ci->props)
      if (same(other.name, p.name)) return refuse(at + ": declared twice");
    // The owner stays null until the class is accepted.
    ci->props.push_back(PropInfo{p.name, *type, p.getter, p.setter, p.param, nullptr});
  }

  // Reads one method table into out and stops at the first bad entry. The refusal is recorded
  // here, so callers only have to return false.
  auto read_methods = [&](const REALmethodDefinition* table, uintptr_t count, const char* what,
                          std::vector<MethodInfo>& out) {
    for (uintptr_t i = 0; i < count; ++i) {
      const REALmethodDefinition& m = table[i];
      std::string at = std::string(what) + " " + std::to_string(i);
      if (!m.declaration) return refuse(at + ": no declaration");
      at += std::string(" '") + m.declaration + "'";
      if (!m.routine) return refuse(at + ": no routine");
      auto decl = parse_decl(m.declaration, &why);
      if (!decl) return refuse(why);
      // The second routine is allowed only where the method can stand for a value: one with
      // parameters, or without a result, is refused.
      if (m.setterRoutine && (!decl->result || !decl->params.empty()))
        return refuse(at + ": a second routine needs a result type and no parameters");
      // Equal names are not refused here, and find_methods returns them all.
      out.push_back(MethodInfo{std::move(*decl), m.routine, m.setterRoutine, nullptr});
    }
    return true;
  };
  if (!read_methods(def->methods, def->methodCount, "method", ci->methods)) return false;
  if (!read_methods(def->sharedMethods, def->sharedMethodCount, "shared method", ci->shared)) return false;

  for (uintptr_t i = 0; i < def->eventCount; ++i) {
    const REALevent& e = def->events[i];
    std::string at = "event " + std::to_string(i);
    if (!e.declaration) return refuse(at + ": no declaration");
    auto decl = parse_decl(e.declaration, &why);
    if (!decl) return refuse(why);
    // An event name may be used once in the whole chain. A second declaration would hide the
    // inherited event from find_event.
    if (find_event(ci.get(), decl->name) || (super && find_event(super, decl->name)))
      return refuse(at + " '" + decl->name + "': declared twice");
    // Each event gets its own allocation because its address becomes the host word and must not
    // move when the list grows.
    auto ev = std::make_unique<EventInfo>();
    ev->decl = std::move(*decl);
    ci->events.push_back(std::move(ev));
  }

  for (uintptr_t i = 0; i < def->eventInstanceCount; ++i) {
    const REALeventInstance& e = def->eventInstances[i];
    std::string at = "event instance " + std::to_string(i);
    if (!e.name) return refuse(at + ": no event name");
    at += std::string(" '") + e.name + "'";
    if (!e.routine) return refuse(at + ": no routine");
    // The search starts at the super class, so a class can supply a routine for an inherited event
    // but not for one it declares itself. A subclass of Timer may name "action" and will match
    // "Action".
    if (!super || !find_event(super, e.name)) return refuse(at + ": no such event in the super class");
    // Stored in lower case, so later searches need the lowered name.
    ci->event_instances.emplace_back(lower(e.name), e.routine);
  }

  // Accepted: now the record is written and the class kept.
  auto* c = ci.get();
  // The owner pointers stay valid when ci is moved into classes, since that moves only the
  // unique_ptr and not the ClassInfo.
  for (auto& p : c->props) p.owner = c;
  for (auto& m : c->methods) m.owner = c;
  for (auto& m : c->shared) m.owner = c;
  for (size_t i = 0; i < c->events.size(); ++i) {
    auto* ev = c->events[i].get();
    ev->owner = c;
    // The event's address serves as its word. event_words maps it back, and the copy in the record
    // is what the plug-in can later pass to GetEventInstance.
    auto word = reinterpret_cast<uintptr_t>(ev);
    event_words[word] = ev;
    def->events[i].hostWord = word;
  }
  // Tells the owner of the record where this class's data begins within an object.
  def->dataOffset = c->offset;
  // Keyed in lower case, as find_class expects.
  by_name[lower(c->name)] = c;
  if (plugin) plugin_order.push_back(c);
  // ci is empty after this move, which is why the steps above work through c.
  classes.push_back(std::move(ci));
  return true;
}

}  // namespace capvox::host::detail
