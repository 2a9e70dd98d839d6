// The fixture plug-in: registers FixtureKTZ, FixtureSubKTZ (a subclass) and
// FixtureTimerKTZ (a Timer), reaching the host only through the resolver.
#include "runtime/fixture.h"

#include <capvox/class_definition.h>

#include <platform/testing.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Offers the host classes whose routines record what they see in g_state, which the tests read
// through fixture_state(). REALPluginMain stores the resolver, after which svc can look up host
// services by name, and then registers the three class definitions. Those definitions point to
// tables that bind declared names to the routines or to field offsets. A routine finds its
// instance's data by adding the class's dataOffset to the object pointer. References follow one
// rule: a field owns the object it points to, except for a timer's owner, and a returned object
// carries a reference for the receiver.
REALResolver g_resolver;
// Nothing in the plug-in sets this back, so the counts add up for as long as the library stays
// loaded.
FixtureState g_state;

// Gives null before the resolver is stored or when the resolver has no such name, so an optional
// service can be tested before use. The cast is unchecked: F must match the service's real
// signature.
template <typename F>
F svc(const char* name) {
  return reinterpret_cast<F>(g_resolver ? g_resolver(name) : nullptr);
}

// Declared ahead because the routines need dataOffset and the event words, while the definitions
// need tables that hold the routines' addresses.
extern REALclassDefinition fixtureClass;
extern REALclassDefinition fixtureSubClass;
extern REALclassDefinition fixtureTimerClass;

// The offset comes from the definition passed in, so def must be the class that declares T and not
// the object's own class. An instance of a subclass has its parent's data at the parent's offset.
template <typename T>
T* data(REALclassDefinition& def, REALobject o) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(o) + def.dataOffset);
}
FixtureData* fd(REALobject o) { return data<FixtureData>(fixtureClass, o); }

// Null is let through, so a field that was never set can be passed without a check. The same goes
// for unlock.
void lock(REALobject o) {
  if (o) svc<void (*)(REALobject)>("REALLockObject")(o);
}
void unlock(REALobject o) {
  if (o) svc<void (*)(REALobject)>("REALUnlockObject")(o);
}
// The length is passed explicitly, so the bytes need no terminator. The new string comes with one
// reference, which goes to whoever receives the result.
REALstring build(const std::string& s) {
  auto str = svc<REALstring (*)(const void*, int32_t)>("REALBuildString")(s.data(), static_cast<int32_t>(s.size()));
  svc<void (*)(REALstring, uint32_t)>("REALSetStringEncoding")(str, kREALEncodingUTF8);
  return str;
}
std::string text(REALstring s) {
  if (!s) return "nil";
  auto* rec = reinterpret_cast<const REALstringRecord*>(s);  // the old hosts' way
  // The characters start one byte after bytesMinusOne, and the record's length sets the end
  // instead of a zero byte.
  return std::string(rec->bytesMinusOne + 1, rec->length);
}

// ---- FixtureKTZ ----

int32_t get_routed(REALobject o, uintptr_t param) {
  ++g_state.routed_gets;
  // The word from the property's table row, 77 for Routed.
  g_state.last_param = param;
  return fd(o)->routed;
}
void set_routed(REALobject o, uintptr_t param, int32_t v) {
  ++g_state.routed_sets;
  g_state.last_param = param;
  fd(o)->routed = v;
}
double get_level(REALobject o, uintptr_t) { return fd(o)->level; }
void set_level(REALobject o, uintptr_t, double v) { fd(o)->level = v; }
REALstring get_label(REALobject o, uintptr_t) {
  // The host adopts the returned reference. Without this lock, releasing the value read would take
  // away the one the field holds.
  lock(reinterpret_cast<REALobject>(fd(o)->label));
  return fd(o)->label;
}
void set_label(REALobject o, uintptr_t, REALstring v) {
  // The new string is locked before the old one is let go. If both are the same string and the
  // field has its last reference, the reverse order would free it.
  lock(reinterpret_cast<REALobject>(v));
  unlock(reinterpret_cast<REALobject>(fd(o)->label));
  fd(o)->label = v;
}
REALobject get_buddy(REALobject o, uintptr_t) {
  lock(fd(o)->peer);
  return fd(o)->peer;
}
bool get_ready(REALobject o, uintptr_t) { return fd(o)->count > 0; }

// Serves as both the destructor and the Close method, so it may run twice on one instance. It also
// releases what the host stored through the standard accessors, since those fields own a
// reference.
void close_fixture(REALobject o) {
  FixtureData* d = fd(o);
  if (!d->name && !d->pic && !d->peer && !d->label && !d->timer && d->count == -1) return;  // closed already
  ++g_state.destroyed;
  unlock(reinterpret_cast<REALobject>(d->name));
  unlock(reinterpret_cast<REALobject>(d->pic));
  unlock(d->peer);
  unlock(reinterpret_cast<REALobject>(d->label));
  unlock(d->timer);
  // Cleared so that a second run finds nothing left to release.
  d->name = nullptr;
  d->pic = nullptr;
  d->peer = nullptr;
  d->label = nullptr;
  d->timer = nullptr;
  // Together with the null fields this is the mark that the check at the top looks for.
  d->count = -1;
}

int32_t add(REALobject, int32_t a, int32_t b) { return a + b; }
double half(REALobject, double d) { return d / 2; }

// The arguments are borrowed for the call and none is kept. Text beyond the buffer's 255
// characters is cut off by snprintf.
REALstring mix(REALobject, int32_t i, bool b, double d, REALstring s, REALpicture p, REALobject o) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%d %s %.2f %s %s %s", i, b ? "true" : "false", d, text(s).c_str(),
                p ? "pic" : "nopic", o ? "obj" : "noobj");
  return build(buf);
}

void swap(REALobject self, int32_t* i, bool* b, double* d, REALstring* s, REALobject* o) {
  *i = *i * 2 + 1;
  *b = !*b;
  *d = *d + 0.5;
  // Copied out first, because the next statement overwrites the variable.
  std::string was = text(*s);
  *s = build(was + "!");  // the variable's old string stays the caller's to drop
  // The byref variable will own what it is given, so self needs a reference for it.
  lock(self);
  *o = self;
}

void clear_out(REALobject, REALstring* s) { *s = nullptr; }

// Index 0 must stay the position of Ping in fixtureEvents. The event word is read from the
// definition at the time of the call, not copied beforehand.
void fire(REALobject self) {
  auto get = svc<void* (*)(REALcontrolInstance, uintptr_t)>("GetEventInstance");
  auto routine = reinterpret_cast<void (*)(REALobject)>(
      get(reinterpret_cast<REALcontrolInstance>(self), fixtureClass.events[0].hostWord));
  if (!routine) {
    ++g_state.fired_without;
    return;
  }
  // Counted before the routine runs, so this is the number of calls begun.
  ++g_state.fired;
  routine(self);
}

void tally(REALobject self, int32_t n) {
  auto get = svc<void* (*)(REALcontrolInstance, uintptr_t)>("GetEventInstance");
  auto routine = reinterpret_cast<int32_t (*)(REALobject, int32_t)>(
      get(reinterpret_cast<REALcontrolInstance>(self), fixtureClass.events[1].hostWord));
  // -2 marks a missing handler, distinct from the starting -1 and from a handler's result.
  g_state.tally_result = routine ? routine(self, n) : -2;
}

bool get_enabled(REALobject o) { return fd(o)->enabled; }
void set_enabled(REALobject o, bool v) { fd(o)->enabled = v; }

// Replaces any earlier timer. The reference from PluginNewInstance is kept in the timer field
// until drop_timer, close_fixture or the Action routine gives it up.
void make_timer(REALobject self, int32_t period, int32_t mode, bool drop_in_action) {
  FixtureData* d = fd(self);
  unlock(d->timer);
  d->timer = svc<REALobject (*)(const char*)>("PluginNewInstance")("FixtureTimerKTZ");
  if (!d->timer) return;
  auto* t = data<FixtureTimerData>(fixtureTimerClass, d->timer);
  // A plain pointer without a lock: the owner already holds the timer, and a reference back would
  // keep both alive for good. The data is filled in before period and mode are set, so it is
  // complete by the time Action can run.
  t->owner = self;
  t->drop_in_action = drop_in_action;
  auto set = svc<bool (*)(REALobject, const char*, int32_t)>("REALSetPropValueInt");
  set(d->timer, "period", period);
  set(d->timer, "mode", mode);
}

void drop_timer(REALobject self) {
  unlock(fd(self)->timer);
  fd(self)->timer = nullptr;
}

// -1 means there is no timer, 0 that it has not fired yet. A timer dropped from inside its Action
// therefore reads -1 although it did fire.
int32_t timer_fired(REALobject self) {
  return fd(self)->timer ? data<FixtureTimerData>(fixtureTimerClass, fd(self)->timer)->fired : -1;
}

int32_t shared_version() { return 42; }
int32_t shared_sum(int32_t a, int32_t b) { return a + b; }

#define STD kREALStandardAccessor
#define FN(f) reinterpret_cast<void*>(&f)
// Goes into the column that a standard accessor reads as the field's offset. With a routine the
// same column is the word passed to it as param.
#define AT(f) offsetof(FixtureData, f)

// A null setter makes a property read-only, as with Fixed, Buddy and Ready.
REALproperty fixtureProperties[] = {
    {0, "Count", "Integer", 0, STD, STD, AT(count), 0, 0, 0},
    {0, "Flag", "Boolean", 0, STD, STD, AT(flag), 0, 0, 0},
    {0, "Ratio", "Double", 0, STD, STD, AT(ratio), 0, 0, 0},
    {0, "Name", "String", 0, STD, STD, AT(name), 0, 0, 0},
    {0, "Pic", "Picture", 0, STD, STD, AT(pic), 0, 0, 0},
    {0, "Peer", "FixtureKTZ", 0, STD, STD, AT(peer), 0, 0, 0},
    {0, "Fixed", "Integer", 0, STD, nullptr, AT(fixed), 0, 0, 0},
    {0, "Routed", "Integer", 0, FN(get_routed), FN(set_routed), 77, 0, 0, 0},
    {0, "Level", "double", 0, FN(get_level), FN(set_level), 0, 0, 0, 0},
    {0, "Label", "String", 0, FN(get_label), FN(set_label), 0, 0, 0, 0},
    {0, "Buddy", "FixtureKTZ", 0, FN(get_buddy), nullptr, 0, 0, 0, 0},
    {0, "Ready", "Boolean", 0, FN(get_ready), nullptr, 0, 0, 0, 0},
};

// The declaration text must agree with the C++ signature, as the casts in FN hide any mismatch
// from the compiler. The second column is the routine for assignment, used by Enabled.
REALmethodDefinition fixtureMethods[] = {
    {FN(add), nullptr, "Add(a as integer, b as integer) as integer", 0},
    {FN(half), nullptr, "Half(d as double) as double", 0},
    {FN(mix), nullptr,
     "Mix(i as integer, b as boolean, d as double, s as string, p as picture, o as FixtureKTZ) as string", 0},
    {FN(swap), nullptr,
     "Swap(byref i as integer, byref b as boolean, byref d as double, byref s as string, byref o as FixtureKTZ)", 0},
    {FN(clear_out), nullptr, "ClearOut(byref s as string)", 0},
    {FN(fire), nullptr, "Fire", 0},
    {FN(tally), nullptr, "Tally(n as integer)", 0},
    {FN(get_enabled), FN(set_enabled), "Enabled as boolean", 0},
    {FN(make_timer), nullptr, "MakeTimer(period as integer, mode as integer, dropInAction as boolean)", 0},
    {FN(drop_timer), nullptr, "DropTimer", 0},
    {FN(timer_fired), nullptr, "TimerFired as integer", 0},
    {FN(close_fixture), nullptr, "Close", 0},
};

// The order is fixed by fire and tally, which pick events by index. Tally is the name of a method
// as well as of an event.
REALevent fixtureEvents[] = {{"Ping", 0}, {"Tally(n as integer) as integer", 0}};

REALmethodDefinition fixtureShared[] = {
    {FN(shared_version), nullptr, "Version as integer", 0},
    {FN(shared_sum), nullptr, "Sum(a as integer, b as integer) as integer", 0},
};

// Only counts, as the subclass's own data is an integer and holds no reference.
void close_sub(REALobject o) {
  ++g_state.sub_destroyed;
  (void)o;
}

// The offset is within FixtureSubData, not counted from the start of the parent's data.
REALproperty subProperties[] = {
    {0, "Extra", "Integer", 0, STD, STD, offsetof(FixtureSubData, extra), 0, 0, 0},
};

void timer_action(REALobject timer) {
  auto* t = data<FixtureTimerData>(fixtureTimerClass, timer);
  ++t->fired;
  g_state.timer_fires.push_back(capvox::platform::testing::now().count());
  if (t->drop_in_action && t->owner) {
    // The owner's field is cleared before the release, so close_fixture and drop_timer cannot
    // release the timer a second time. t must not be used after the unlock, since its memory may
    // be gone.
    fd(t->owner)->timer = nullptr;
    unlock(timer);  // the last reference, from inside Action
  }
}

// Here the plug-in itself handles an event of its super class, so Action runs timer_action without
// a handler from the host.
REALeventInstance timerInstances[] = {{"Action", FN(timer_action)}};

#undef AT
#undef FN
#undef STD

using capvox::ClassDefinition;

REALclassDefinition fixtureClass = ClassDefinition("FixtureKTZ", sizeof(FixtureData))
                                       .destructor(close_fixture)
                                       .properties(fixtureProperties)
                                       .methods(fixtureMethods)
                                       .events(fixtureEvents)
                                       .sharedMethods(fixtureShared);

REALclassDefinition fixtureSubClass = ClassDefinition("FixtureSubKTZ", sizeof(FixtureSubData))
                                          .superName("FixtureKTZ")
                                          .destructor(close_sub)
                                          .properties(subProperties);

REALclassDefinition fixtureTimerClass = ClassDefinition("FixtureTimerKTZ", sizeof(FixtureTimerData))
                                            .superName("Timer")
                                            .eventInstances(timerInstances);

}  // namespace

// Returns the live state and not a copy, so a pointer fetched once keeps showing later changes. C
// linkage keeps the name plain for a lookup in the loaded library.
extern "C" FixtureState* fixture_state() { return &g_state; }

extern "C" void REALPluginMain(REALResolver resolver) {
  // Must come first: svc answers null for everything until this is set.
  g_resolver = resolver;
  if (auto reg = svc<void (*)(int32_t)>("RegisterPluginVersion")) reg(9);
  // Without the service host_version keeps its -1, and enter_movies below likewise keeps -999, so
  // a test can tell absence from an answer.
  if (auto ver = svc<double (*)()>("REALGetRBVersion")) g_state.host_version = ver();
  if (auto enter = svc<int32_t (*)()>("REALenterMovies")) g_state.enter_movies = enter();
  auto reg = svc<void (*)(REALclassDefinition*)>("PluginRegisterClass");
  // The parent is registered ahead of the subclass that names it as its super class.
  reg(&fixtureClass);
  reg(&fixtureSubClass);
  reg(&fixtureTimerClass);
}
