// Host code against plug-in classes: properties, methods and events, every call made
// through libffi from the parsed declaration.
#include "internal.h"

#include <algorithm>
#include <cstring>

namespace capvox::host::detail {

// Follows the width of a pointer-sized word: 8 bytes selects uint64, anything else uint32. It
// types the accessor parameter passed to getters and setters.
ffi_type* ffi_uintptr() { return sizeof(uintptr_t) == 8 ? &ffi_type_uint64 : &ffi_type_uint32; }

// The type chosen here must agree with the Slot member that to_slot fills and the Ret member that
// from_ret reads. By-reference parameters bypass it and travel as plain pointers.
ffi_type* ffi_of(const Type& t) {
  switch (t.base) {
    case Type::Integer: return &ffi_type_sint32;
    case Type::Boolean: return &ffi_type_uint8;
    case Type::Double: return &ffi_type_double;
    default: return &ffi_type_pointer;
  }
}

namespace {

// Storage for one argument. All members start at the same address, so a pointer to the slot serves
// libffi whichever member was filled.
union Slot {
  int32_t i;
  uint8_t b;
  double d;
  void* p;
};

// Small integral results come back widened to ffi_arg.
union Ret {
  ffi_arg a;
  ffi_sarg s;
  double d;
  void* p;
};

// Ret must be at least as wide as ffi_arg, because libffi writes a whole ffi_arg even for a
// one-byte result.
void call_ffi(void* fn, ffi_type* rtype, unsigned n, ffi_type** types, void** values, Ret* ret) {
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, n, rtype, types) != FFI_OK) throw Error("libffi cannot prepare the call");
  ffi_call(&cif, FFI_FN(fn), ret, values);
}

void call_ffi(void* fn, ffi_type* rtype, std::vector<ffi_type*>& types, std::vector<void*>& values, Ret* ret) {
  call_ffi(fn, rtype, static_cast<unsigned>(types.size()), types.data(), values.data(), ret);
}

}  // namespace

namespace {

std::string describe(const Impl& im, const Value& v) {
  // The case numbers follow the order of the alternatives in Value, so reordering that variant
  // would make these names wrong.
  switch (v.index()) {
    case 0: return "nil";
    case 1: return "Integer";
    case 2: return "Boolean";
    case 3: return "Double";
    default: {
      auto* h = im.live(std::get<Object>(v).get());
      return h ? h->cls->name : std::string("a dead object");
    }
  }
}

// Converts a host value to an argument of type t; an empty string when it fits.
std::string to_slot(const Impl& im, const Type& t, const Value& v, bool byref, Slot& s) {
  // Clearing the whole slot lets the nil paths below return at once: the slot then already reads
  // as 0, false, 0.0 or a null pointer.
  std::memset(&s, 0, sizeof s);
  auto bad = [&] {
    const ClassInfo* c = t.base == Type::Object ? im.find_class(t.cls) : nullptr;
    return "must be " + (c ? c->name : t.name()) + ", got " + describe(im, v);
  };
  // Nil may stand for a by-reference Integer, Boolean or Double, as a variable with no starting
  // value. The routine then sees zero.
  if (byref && !t.is_ref() && std::holds_alternative<std::monostate>(v)) return {};
  switch (t.base) {
    case Type::Integer:
      if (auto* i = std::get_if<int32_t>(&v)) {
        s.i = *i;
        return {};
      }
      return bad();
    case Type::Boolean:
      if (auto* b = std::get_if<bool>(&v)) {
        s.b = *b ? 1 : 0;
        return {};
      }
      return bad();
    case Type::Double:
      if (auto* d = std::get_if<double>(&v)) {
        s.d = *d;
        return {};
      }
      // The one implicit conversion: Integer 3 is accepted for a Double and stored as 3.0. A
      // Double for an Integer, or a Boolean for either, is refused.
      if (auto* i = std::get_if<int32_t>(&v)) {
        s.d = *i;
        return {};
      }
      return bad();
    case Type::String:
    case Type::Object: {
      if (std::holds_alternative<std::monostate>(v)) return {};
      auto* o = std::get_if<Object>(&v);
      if (!o) return bad();
      if (!*o) return {};
      // A non-null object that is no longer live is refused here, and describe then reports it as
      // "a dead object".
      auto* h = im.live(o->get());
      if (!h) return bad();
      const ClassInfo* want = t.base == Type::String ? im.string_cls : im.find_class(t.cls);
      if (!want) return "has unknown class type '" + t.cls + "'";
      if (!h->cls->is_a(want)) return bad();
      // The pointer is borrowed: no reference is taken, so the host value must outlive the call.
      // write_field takes its own reference when it stores one.
      s.p = h;
      return {};
    }
  }
  return bad();
}

// Undoes libffi's widening: Integer is read through the signed member so that -1 stays -1, and
// Boolean looks at the low byte only. Object results are adopted, so no extra reference is added.
Value from_ret(const Type& t, const Ret& r) {
  switch (t.base) {
    case Type::Integer: return static_cast<int32_t>(r.s);
    case Type::Boolean: return static_cast<uint8_t>(r.a) != 0;
    case Type::Double: return r.d;
    default: return r.p ? Value(Object::adopt(static_cast<REALobject>(r.p))) : Value();
  }
}

}  // namespace

namespace {

// Reads a property kept directly in the instance's data. Here param is a byte offset into the
// section belonging to the class that declared the property, not an argument for a getter.
Value read_field(Impl& im, ObjHeader* h, const PropInfo& p) {
  const char* f = im.data(h, p.owner) + p.param;
  switch (p.type.base) {
    case Type::Integer: {
      int32_t i;
      std::memcpy(&i, f, sizeof i);
      return i;
    }
    case Type::Boolean: return *reinterpret_cast<const uint8_t*>(f) != 0;
    case Type::Double: {
      double d;
      std::memcpy(&d, f, sizeof d);
      return d;
    }
    default: {
      void* q;
      std::memcpy(&q, f, sizeof q);
      if (!q) return {};
      // The field keeps its own reference, so the host value must take another. Adopting here, as
      // from_ret does, would release the field's reference when the value dies.
      return Object::retain(static_cast<REALobject>(q));
    }
  }
}

void write_field(Impl& im, ObjHeader* h, const PropInfo& p, const Slot& s) {
  char* f = im.data(h, p.owner) + p.param;
  switch (p.type.base) {
    case Type::Integer: std::memcpy(f, &s.i, sizeof s.i); break;
    case Type::Boolean: *reinterpret_cast<uint8_t*>(f) = s.b; break;
    case Type::Double: std::memcpy(f, &s.d, sizeof s.d); break;
    default: {
      // The field owns one reference: take the new before dropping the old.
      void* old;
      std::memcpy(&old, f, sizeof old);
      // If old and new are the same object holding its last reference, releasing first would
      // destroy it before it is stored again.
      im.retain(im.live(s.p));
      std::memcpy(f, &s.p, sizeof s.p);
      im.release(im.live(old));
    }
  }
}

}  // namespace

namespace {

std::string where(const ClassInfo* cls, std::string_view name) { return cls->name + "." + std::string(name); }

// A trial conversion that calls nothing and changes no argument. An empty string means the method
// fits; otherwise the first problem is returned, such as "argument 1 (x) must be Integer, got
// Double".
std::string match(const Impl& im, const MethodInfo& m, const std::vector<Value>& args) {
  if (args.size() != m.decl.params.size())
    return "expects " + std::to_string(m.decl.params.size()) + " argument(s), got " + std::to_string(args.size());
  Slot s;
  for (size_t i = 0; i < args.size(); ++i) {
    auto& prm = m.decl.params[i];
    auto err = to_slot(im, prm.type, args[i], prm.byref, s);
    if (!err.empty()) return "argument " + std::to_string(i + 1) + " (" + prm.name + ") " + err;
  }
  return {};
}

// Expects arguments that match has accepted, since conversion errors are ignored here. A null self
// means a shared method. By-reference results are written back into args.
Value invoke(Impl& im, ObjHeader* self, const MethodInfo& m, std::vector<Value>& args) {
  const size_t n = m.decl.params.size();
  std::vector<ffi_type*> types;
  std::vector<void*> values;
  // Sized up front because addresses of elements in slots and refs are handed to libffi; growing
  // either vector later would leave those pointers dangling.
  std::vector<Slot> slots(n);
  std::vector<void*> refs(n, nullptr);
  std::vector<void*> before(n, nullptr);
  REALobject obj = reinterpret_cast<REALobject>(self);
  // A shared method receives no instance argument, so its first declared parameter is also the
  // first one passed.
  if (self) {
    types.push_back(&ffi_type_pointer);
    values.push_back(&obj);
  }
  for (size_t i = 0; i < n; ++i) {
    auto& prm = m.decl.params[i];
    (void)to_slot(im, prm.type, args[i], prm.byref, slots[i]);
    if (prm.byref) {
      before[i] = slots[i].p;
      refs[i] = &slots[i];
      types.push_back(&ffi_type_pointer);
      // libffi wants the address of each argument, and this argument is itself a pointer to the
      // slot, hence the two levels: values to refs[i] to slots[i].
      values.push_back(&refs[i]);
    } else {
      types.push_back(ffi_of(prm.type));
      values.push_back(&slots[i]);
    }
  }
  Ret r{};
  call_ffi(m.routine, m.decl.result ? ffi_of(*m.decl.result) : &ffi_type_void, types, values, &r);
  for (size_t i = 0; i < n; ++i) {
    auto& prm = m.decl.params[i];
    if (!prm.byref) continue;
    switch (prm.type.base) {
      // Written back even if the routine left the variable alone, so nil passed for a by-reference
      // Integer comes back as 0.
      case Type::Integer: args[i] = slots[i].i; break;
      case Type::Boolean: args[i] = slots[i].b != 0; break;
      case Type::Double: args[i] = slots[i].d; break;
      default:
        // A routine that stores an object in the variable hands over a reference;
        // an untouched variable keeps the one it had.
        if (slots[i].p != before[i])
          args[i] = slots[i].p ? Value(Object::adopt(static_cast<REALobject>(slots[i].p))) : Value();
    }
  }
  return m.decl.result ? from_ret(*m.decl.result, r) : Value();
}

// Serves two signatures: (self, param, value) for property setters, and (self, value) for
// assignable methods, which pass a null param.
void call_setter_routine(Impl&, void* fn, ObjHeader* self, const Type& t, const Slot& s, const uintptr_t* param) {
  REALobject obj = reinterpret_cast<REALobject>(self);
  std::vector<ffi_type*> types{&ffi_type_pointer};
  std::vector<void*> values{&obj};
  if (param) {
    types.push_back(ffi_uintptr());
    values.push_back(const_cast<uintptr_t*>(param));
  }
  types.push_back(ffi_of(t));
  // The casts only satisfy libffi's non-const interface; it reads argument values through these
  // pointers.
  values.push_back(const_cast<Slot*>(&s));
  Ret r{};
  call_ffi(fn, &ffi_type_void, types, values, &r);
}

}  // namespace

Value Impl::get_prop(ObjHeader* h, std::string_view name) {
  // Properties are looked up first, so one hides a method of the same name.
  const PropInfo* p = find_prop(h->cls, name);
  if (!p) {
    // A method with a result and no parameters reads like a property.
    for (auto* m : find_methods(h->cls, name))
      if (m->decl.params.empty() && m->decl.result) {
        std::vector<Value> none;
        return invoke(*this, h, *m, none);
      }
    throw Error(h->cls->name + " has no property '" + std::string(name) + "'");
  }
  // The standard accessor is a marker compared by value, not a routine to call; it means the value
  // lives in the instance's data.
  if (p->getter == kREALStandardAccessor) return read_field(*this, h, *p);
  REALobject obj = reinterpret_cast<REALobject>(h);
  uintptr_t param = p->param;
  ffi_type* types[] = {&ffi_type_pointer, ffi_uintptr()};
  void* values[] = {&obj, &param};
  Ret r{};
  call_ffi(p->getter, ffi_of(p->type), 2, types, values, &r);
  // A getter's object result is the caller's reference.
  return from_ret(p->type, r);
}

void Impl::set_prop(ObjHeader* h, std::string_view name, const Value& v) {
  Slot s;
  const PropInfo* p = find_prop(h->cls, name);
  if (!p) {
    // A method with a second routine takes assignments.
    for (auto* m : find_methods(h->cls, name))
      if (m->setter) {
        // The declared result type doubles as the type of the assigned value. Conversion comes
        // before the call, so a value of the wrong type never reaches the plug-in.
        auto err = to_slot(*this, *m->decl.result, v, false, s);
        if (!err.empty()) throw Error(where(h->cls, name) + ": value " + err);
        call_setter_routine(*this, m->setter, h, *m->decl.result, s, nullptr);
        return;
      }
    if (!find_methods(h->cls, name).empty()) throw Error(where(h->cls, name) + " cannot be assigned");
    throw Error(h->cls->name + " has no property '" + std::string(name) + "'");
  }
  // Errors name the declaring class, which may be a superclass of the instance's own.
  if (!p->setter) throw Error(where(p->owner, p->name) + " is read-only");
  auto err = to_slot(*this, p->type, v, false, s);
  if (!err.empty()) throw Error(where(p->owner, p->name) + ": value " + err);
  if (p->setter == kREALStandardAccessor)
    write_field(*this, h, *p, s);
  else
    call_setter_routine(*this, p->setter, h, p->type, s, &p->param);
}

// Picks the first overload whose parameters accept the arguments, in candidate order, not the
// closest fit. With an Integer argument, a Double overload listed before an Integer one wins. For
// shared calls h is not used.
Value Impl::call_method(ObjHeader* h, ClassInfo* cls, std::string_view name, std::vector<Value>& args, bool shared) {
  std::vector<const MethodInfo*> candidates;
  if (shared) {
    // Walks from the class upwards, so a subclass's shared methods are tried before inherited
    // ones.
    for (auto* c = cls; c; c = c->super)
      for (auto& m : c->shared)
        if (lower(m.decl.name) == lower(name)) candidates.push_back(&m);
  } else {
    candidates = find_methods(cls, name);
  }
  if (candidates.empty()) {
    if (!shared && find_prop(cls, name)) throw Error(where(cls, name) + " is a property, not a method");
    throw Error(cls->name + " has no " + (shared ? "shared method '" : "method '") + std::string(name) + "'");
  }
  std::string first;
  for (auto* m : candidates) {
    auto err = match(*this, *m, args);
    if (err.empty()) return invoke(*this, shared ? nullptr : h, *m, args);
    // Only the first candidate's complaint is kept for the final error; later overloads fail
    // silently.
    if (first.empty()) first = err;
  }
  throw Error(where(cls, name) + ": " + first);
}

// ---- Events ----

Handler::~Handler() {
  // The closure is still null when attach gives up before allocating it.
  if (closure) ffi_closure_free(closure);
}

namespace {

// Entered from plug-in code through the closure's address, with the Handler as user data. Event
// arguments are ignored because host handlers take none.
void trampoline(ffi_cif* cif, void* ret, void**, void* user) {
  auto* hd = static_cast<Handler*>(user);
  // Host handlers return nothing, so the plug-in receives zero, false or null. Small results
  // occupy a full ffi_arg: a one-byte Boolean clears 8 bytes where ffi_arg is 8 bytes wide.
  if (cif->rtype != &ffi_type_void) std::memset(ret, 0, std::max<size_t>(cif->rtype->size, sizeof(ffi_arg)));
  auto* im = current();
  auto fn = hd->fn;  // the handler may replace itself while it runs
  // A count rather than a flag, since handlers can nest. While it is above zero, drop_handlers
  // postpones freeing closures.
  if (im) ++im->dispatching;
  try {
    if (fn && *fn) (*fn)();
  } catch (...) {
    // Never through the plug-in's frames: rethrown when host code regains control.
    if (im && !im->pending) im->pending = std::current_exception();
  }
  if (im) --im->dispatching;
}

}  // namespace

void Impl::attach(ObjHeader* h, std::string_view event, std::function<void()> fn) {
  EventInfo* ev = find_event(h->cls, event);
  if (!ev) throw Error(h->cls->name + " has no event '" + std::string(event) + "'");
  // The lookup inserts an empty entry for a new pair, which is why both failure paths below erase
  // it before throwing.
  auto& slot = handlers[{h, ev}];
  if (slot) {
    // Only the function is swapped. The closure and its code address stay, so a routine pointer
    // the plug-in already fetched reaches the new handler.
    slot->fn = std::make_shared<const std::function<void()>>(std::move(fn));
    return;
  }
  auto hd = std::make_unique<Handler>();
  hd->fn = std::make_shared<const std::function<void()>>(std::move(fn));
  // A leading pointer comes before the declared parameters, matching the place invoke gives the
  // instance.
  hd->types.push_back(&ffi_type_pointer);
  for (auto& prm : ev->decl.params) hd->types.push_back(prm.byref ? &ffi_type_pointer : ffi_of(prm.type));
  ffi_type* rtype = ev->decl.result ? ffi_of(*ev->decl.result) : &ffi_type_void;
  if (ffi_prep_cif(&hd->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(hd->types.size()), rtype, hd->types.data()) !=
      FFI_OK) {
    handlers.erase({h, ev});
    throw Error("libffi cannot prepare the event routine");
  }
  // libffi returns two addresses: the closure to write to and free, and code, the one to call.
  hd->closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &hd->code));
  if (!hd->closure ||
      ffi_prep_closure_loc(hd->closure, &hd->cif, &trampoline, hd.get(), hd->code) != FFI_OK) {
    handlers.erase({h, ev});
    throw Error("libffi cannot make the event routine");
  }
  // Moving the unique_ptr leaves the Handler at its heap address, which the closure holds along
  // with the addresses of its cif and types.
  slot = std::move(hd);
}

// Maps the plug-in's event word to a callable address. Null covers an unknown word, an instance
// outside the event's class, and an event with no handler or an empty one.
void* Impl::event_routine(ObjHeader* h, uintptr_t word) {
  auto it = event_words.find(word);
  if (!h || it == event_words.end() || !h->cls->is_a(it->second->owner)) return nullptr;
  auto hit = handlers.find({h, it->second});
  if (hit == handlers.end() || !hit->second->fn || !*hit->second->fn) return nullptr;
  return hit->second->code;
}

void Impl::drop_handlers(ObjHeader* h) {
  // Entries are ordered by instance first, so a null event gives the start of this instance's run,
  // and the loop stops at the next instance.
  auto it = handlers.lower_bound({h, nullptr});
  while (it != handlers.end() && it->first.first == h) {
    // A routine still running (the instance went away inside its own handler) is
    // freed once the dispatch is over.
    if (dispatching > 0) graveyard.push_back(std::move(it->second));
    it = handlers.erase(it);
  }
}

}  // namespace capvox::host::detail
