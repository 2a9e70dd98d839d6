// Class definitions built from the input, registered through the runtime's resolver as
// a plug-in would, then used by host code. Each registration is either accepted (the
// class is kept, the record's offset and event words written) or refused with one
// message and the record left untouched. Every declaration the parser accepts reads
// back the same from its canonical form. Nothing stays live.
#include "declaration_input.h"

#include "internal.h"

#include <capvox/host.h>
#include <capvox/host_testing.h>
#include <platform/testing.h>

#include <memory>

namespace pt = capvox::platform::testing;
namespace ht = capvox::host::testing;
namespace host = capvox::host;
namespace detail = capvox::host::detail;
using namespace capvox::fuzz;

namespace {

// Routines for the tables: called through libffi with whatever the declaration says,
// they read no argument and answer zero (nil, false, 0).
uintptr_t harmless() { return 0; }
void harmless_destructor(REALobject) {}

// Built-in class names a definition may name as its super class.
const char* const kBuiltins[] = {"Timer",       "String", "Picture",     "FolderItem",         "MemoryBlock",
                                 "Movie",       "Application", "ConsoleApplication", "WebApplication"};

// Writes a parsed declaration back in one canonical spelling. The passing mode is written for each
// parameter, even if the input left it out, so a lone parameter x with type name Integer gives
// "F(byval x as Integer)". An empty parameter list gets no parentheses, and a routine without a
// result gets no trailing "as".
std::string render(const detail::Decl& d) {
  std::string s = d.name;
  if (!d.params.empty()) {
    s += "(";
    for (size_t i = 0; i < d.params.size(); ++i) {
      if (i) s += ", ";
      s += d.params[i].byref ? "byref " : "byval ";
      s += d.params[i].name + " as " + d.params[i].type.name();
    }
    s += ")";
  }
  if (d.result) s += " as " + d.result->name();
  return s;
}

// Both parts count: two types with the same base still differ when their cls does.
bool same_type(const detail::Type& a, const detail::Type& b) { return a.base == b.base && a.cls == b.cls; }

// Tests the parser by a round trip: parse the text, render the result, parse that and compare the
// two field by field. Comparing parsed forms rather than texts lets the input differ from the
// canonical form in spelling. A null declaration has nothing to parse and is left to the
// registration.
void check_parser(const Str& text) {
  if (!text) return;
  std::string why;
  auto d = detail::parse_decl(*text, &why);
  if (!d) {
    // The string was empty before the call, so any text in it came from this parse.
    if (why.empty()) fail("a refused declaration without a reason");
    return;
  }
  if (!detail::is_identifier(d->name)) fail("a declaration named by no identifier");
  std::string again = render(*d);
  auto e = detail::parse_decl(again, &why);
  if (!e) {
    std::fprintf(stderr, "'%s' -> '%s': %s\n", text->c_str(), again.c_str(), why.c_str());
    fail("the canonical form of an accepted declaration is refused");
  }
  // The order of the tests matters: both results must be present or both absent before either is
  // dereferenced, and the parameter counts must match before the loop below indexes both lists
  // with one i.
  bool same = e->name == d->name && e->params.size() == d->params.size() &&
              e->result.has_value() == d->result.has_value() && (!d->result || same_type(*e->result, *d->result));
  for (size_t i = 0; same && i < d->params.size(); ++i)
    same = e->params[i].name == d->params[i].name && e->params[i].byref == d->params[i].byref &&
           same_type(e->params[i].type, d->params[i].type);
  if (!same) {
    std::fprintf(stderr, "'%s' -> '%s'\n", text->c_str(), again.c_str());
    fail("an accepted declaration reads back differently");
  }
}

// The records of one input, and the strings they point at.
struct Records {
  // A deque, since push_back leaves its existing elements where they are. A growing vector would
  // move the strings, and a short string's characters can move with it, leaving the records with
  // dangling names.
  std::deque<std::string> strings;
  // Held by pointer so that a record keeps its address while the list grows; the runtime is
  // expected to hold on to that very address.
  std::vector<std::unique_ptr<REALclassDefinition>> defs;
  // One inner vector per class. When the outer vector grows, the inner ones are moved and keep
  // their heap arrays, so table pointers already stored in earlier records stay valid.
  std::vector<std::vector<REALproperty>> props;
  std::vector<std::vector<REALmethodDefinition>> methods, shared;
  std::vector<std::vector<REALevent>> events;
  std::vector<std::vector<REALeventInstance>> instances;
  // Parallel to defs: set by plugin_main, then read to decide which classes host code may use.
  std::vector<bool> accepted;

  const char* keep(const Str& s) {
    if (!s) return nullptr;
    strings.push_back(*s);
    return strings.back().c_str();
  }
};

// Only the low two bits choose, and the caller shifts by two for the second accessor. An accessors
// byte of 6 gives 6 & 3 = 2, a null first routine, and 6 >> 2 = 1, the harmless second one.
void* routine_of(uint8_t pick) {
  switch (pick & 3) {
    case 0:
    case 3: return kREALStandardAccessor;
    case 1: return reinterpret_cast<void*>(&harmless);
    default: return nullptr;
  }
}

// Turns the decoded case into the raw records a plug-in would hand over, with strings and tables
// owned by r. Values go in as they come, valid or not, because refusing bad ones is the runtime's
// part.
void build(const DeclarationCase& in, Records& r) {
  for (size_t i = 0; i < in.classes.size(); ++i) {
    const ClassCase& c = in.classes[i];
    auto def = std::make_unique<REALclassDefinition>();
    def->version = c.version;
    def->name = r.keep(c.name);
    if (c.flags & kSuper) {
      // Pick 1 names an earlier class of the same input: class 2 with superIndex 5 takes class 5 %
      // 2 = 1. Class 0 has none before it and gets null, which also avoids a modulo by zero. Picks
      // from 3 up wrap round the nine built-ins, so 3 and 12 both give Timer.
      if (c.superPick == 0) def->superName = "Timer";
      else if (c.superPick == 1) def->superName = i ? r.defs[c.superIndex % i]->name : nullptr;
      else if (c.superPick == 2) def->superName = r.keep(c.superName);
      else def->superName = kBuiltins[(c.superPick - 3) % std::size(kBuiltins)];
    }
    def->dataSize = c.dataSize;
    def->destructor = (c.flags & kDestructor) ? reinterpret_cast<void*>(&harmless_destructor) : nullptr;

    auto& props = r.props.emplace_back();
    for (auto& p : c.props)
      props.push_back(REALproperty{0, r.keep(p.name), r.keep(p.type), 0, routine_of(p.accessors),
                                   routine_of(p.accessors >> 2), p.param, 0, 0, 0});
    // Bit 0 removes the first routine and bit 1 adds the second: 0 gives the first alone, 2 both,
    // 3 the second alone and 1 neither.
    auto& methods = r.methods.emplace_back();
    for (auto& m : c.methods)
      methods.push_back(REALmethodDefinition{(m.routines & 1) ? nullptr : reinterpret_cast<void*>(&harmless),
                                             (m.routines & 2) ? reinterpret_cast<void*>(&harmless) : nullptr,
                                             r.keep(m.decl), 0});
    auto& shared = r.shared.emplace_back();
    for (auto& m : c.shared)
      shared.push_back(REALmethodDefinition{(m.routines & 1) ? nullptr : reinterpret_cast<void*>(&harmless),
                                            (m.routines & 2) ? reinterpret_cast<void*>(&harmless) : nullptr,
                                            r.keep(m.decl), 0});
    auto& events = r.events.emplace_back();
    for (auto& e : c.events) events.push_back(REALevent{r.keep(e), 0});
    auto& instances = r.instances.emplace_back();
    for (auto& e : c.instances)
      instances.push_back(REALeventInstance{r.keep(e.name), (e.routine & 1) ? nullptr : reinterpret_cast<void*>(&harmless)});

    // A table may be left null with its count kept, and a null table may claim a count
    // far beyond any real one; a table that is there always holds its count.
    auto table = [&](auto& vec, int bit, auto*& ptr, uintptr_t& count) {
      count = vec.size();
      ptr = vec.empty() ? nullptr : vec.data();
      if (c.flags & kNullTables && c.nullTables & bit) ptr = nullptr;
      // The huge count wins over the plain null table, since it is applied last. With huge at 5
      // the record claims 4005 entries behind a null pointer.
      if (c.flags & kHugeCounts && c.hugeCounts & bit) ptr = nullptr, count = 4000 + c.huge;
    };
    // The number is the table's bit in nullTables and hugeCounts, so a nullTables of 5 drops the
    // properties and the events. The pointers are taken only now that the vectors are full,
    // because a later push_back could move their arrays.
    table(props, 1, def->properties, def->propertyCount);
    table(methods, 2, def->methods, def->methodCount);
    table(events, 4, def->events, def->eventCount);
    table(instances, 8, def->eventInstances, def->eventInstanceCount);
    table(shared, 16, def->sharedMethods, def->sharedMethodCount);
    r.defs.push_back(std::move(def));
  }
  r.accepted.assign(r.defs.size(), false);
}

// The entry point receives nothing but the resolver, so the records reach it through this pointer,
// which must be set before load_entry.
Records* g_records = nullptr;

void plugin_main(REALResolver resolver) {
  auto* rt = host::Runtime::current();
  auto reg = reinterpret_cast<void (*)(REALclassDefinition*)>(resolver("PluginRegisterClass"));
  if (!rt || !reg) fail("no runtime or no PluginRegisterClass");
  for (size_t i = 0; i < g_records->defs.size(); ++i) {
    REALclassDefinition* def = g_records->defs[i].get();
    size_t classes = rt->class_names().size(), errors = rt->registration_errors().size();
    reg(def);
    size_t grew = rt->class_names().size() - classes, refused = rt->registration_errors().size() - errors;
    // One list must grow by one and the other stay as it was: 1 + 0 is accepted, 0 + 1 refused.
    // Neither growing, or both, is a failure.
    if (grew + refused != 1) fail("a registration neither accepted nor refused once", grew, refused);
    g_records->accepted[i] = grew == 1;
    if (trace()) std::fprintf(stderr, "%s: %s\n", def->name ? def->name : "(null)",
                              grew ? "accepted" : rt->registration_errors().back().c_str());
    if (grew) {
      if (rt->class_names().back() != def->name) fail("the accepted class has another name");
      if (rt->definition(def->name) != def) fail("the runtime holds another record");
      if (def->dataOffset == 0) fail("no class data offset written");
      for (uintptr_t k = 0; k < def->eventCount; ++k)
        if (def->events[k].hostWord == 0) fail("an event word not filled", k);
    } else {
      if (rt->registration_errors().back().empty()) fail("a refusal without a message");
      if (def->dataOffset != 0) fail("a refused record was written");
      // A refused record may pair a null events table with a count in the thousands, so the
      // pointer is tested before any entry is read.
      for (uintptr_t k = 0; def->events && k < def->eventCount; ++k)
        if (def->events[k].hostWord != 0) fail("a refused record's event word was written", k);
    }
  }
}

// A value that fits the declared type. Types without a case here get an empty Value.
host::Value value_for(host::Runtime& rt, const detail::Type& t) {
  switch (t.base) {
    case detail::Type::Integer: return int32_t(7);
    case detail::Type::Boolean: return true;
    case detail::Type::Double: return 0.5;
    case detail::Type::String: return rt.string("x");
    default: return {};
  }
}

// Each request is wrapped on its own, so a refusal does not skip the ones after it. Only
// host::Error is swallowed; any other exception escapes.
template <typename F>
void host_code(F&& f) {
  try {
    f();
  } catch (const host::Error&) {
    // A clear refusal of what host code asked.
  }
}

// Drives one accepted class as host code would, with the bits of what choosing the parts. Shared
// methods need no instance and come first; everything after them depends on kMake and on the
// object really being made. Declarations are parsed again here, and a refusal now means that
// registration let through something the parser does not.
void use_class(host::Runtime& rt, const REALclassDefinition& def, uint8_t what) {
  if (what & kCalls)
    for (uintptr_t i = 0; i < def.sharedMethodCount; ++i) {
      auto d = detail::parse_decl(def.sharedMethods[i].declaration, nullptr);
      if (!d) fail("an accepted class with a shared method the parser refuses");
      std::vector<host::Value> args;
      for (auto& p : d->params) args.push_back(value_for(rt, p.type));
      host_code([&] { rt.call_shared(def.name, d->name, std::move(args)); });
      // No arguments at all: the wrong number for any method that declares parameters.
      host_code([&] { rt.call_shared(def.name, d->name, {}); });
    }
  if (!(what & kMake)) return;
  host::Object obj;
  host_code([&] { obj = rt.make(def.name); });
  if (!obj) return;
  if (what & kProps)
    for (uintptr_t i = 0; i < def.propertyCount; ++i) {
      const REALproperty& p = def.properties[i];
      auto type = detail::parse_type(p.type, nullptr);
      if (!type) fail("an accepted class with a property type the parser refuses");
      host_code([&] { rt.get(obj, p.name); });
      host_code([&] { rt.set(obj, p.name, value_for(rt, *type)); });
      // Class data fields own their references; the harmless destructor drops none.
      if (type->is_ref()) host_code([&] { rt.set(obj, p.name, host::Value()); });
      // An Integer whatever the declared type, to try the mismatch as well.
      host_code([&] { rt.set(obj, p.name, host::Value(int32_t(1))); });
    }
  if (what & kCalls)
    for (uintptr_t i = 0; i < def.methodCount; ++i) {
      auto d = detail::parse_decl(def.methods[i].declaration, nullptr);
      if (!d) fail("an accepted class with a method the parser refuses");
      std::vector<host::Value> args;
      for (auto& p : d->params) args.push_back(value_for(rt, p.type));
      host_code([&] { rt.call(obj, d->name, args); });
      // The right number of arguments, but false for each, which matches only Boolean parameters.
      std::vector<host::Value> wrong(d->params.size(), host::Value(false));
      host_code([&] { rt.call(obj, d->name, wrong); });
      // The method's name used as if it were a property, first read and then, where there is a
      // result type, assigned.
      host_code([&] { rt.get(obj, d->name); });
      if (d->result) host_code([&] { rt.set(obj, d->name, value_for(rt, *d->result)); });
    }
  if (what & kEvents) {
    auto get_event = reinterpret_cast<void* (*)(REALcontrolInstance, uintptr_t)>(rt.service("GetEventInstance"));
    for (uintptr_t i = 0; i < def.eventCount; ++i) {
      auto d = detail::parse_decl(def.events[i].declaration, nullptr);
      if (!d) fail("an accepted class with an event the parser refuses");
      auto* instance = reinterpret_cast<REALcontrolInstance>(obj.get());
      // The lookup must follow the handler: null before on_event, a routine after it. The hostWord
      // is the one registration wrote into the record.
      if (get_event(instance, def.events[i].hostWord)) fail("an event routine before any handler");
      rt.on_event(obj, d->name, [] {});
      if (!get_event(instance, def.events[i].hostWord)) fail("no event routine for an attached handler");
    }
  }
}

}  // namespace

// The platform is reset once here and not for each input, so the live counts checked at the end of
// an input carry over from one to the next.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pt::reset();
  pt::set_call_log(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  DeclarationCase c;
  c.read(in);
  for (auto& k : c.classes) {
    for (auto& m : k.methods) check_parser(m.decl);
    for (auto& m : k.shared) check_parser(m.decl);
    for (auto& e : k.events) check_parser(e);
  }

  Records records;
  build(c, records);
  g_records = &records;
  {
    host::Runtime rt({.kind = host::AppKind::Console});
    if (!ht::load_entry(rt, plugin_main)) fail("load_entry");
    for (size_t i = 0; i < records.defs.size(); ++i)
      if (records.accepted[i]) use_class(rt, *records.defs[i], c.host);
    if (ht::live_total(rt) != 0) fail("host objects stay live", ht::live_total(rt));
  }
  g_records = nullptr;
  for (auto& [kind, n] : pt::live_all())
    if (n != 0) fail("platform objects stay live", n);
  return 0;
}
