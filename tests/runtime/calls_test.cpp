// Host code against a plug-in class: properties (standard accessors and routines),
// methods of every parameter type, byref, shared methods, second routines, events.
#include "runtime/support.h"
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace rtest {
namespace {

// Drives one FixtureKTZ instance from the host side through rt's get, set, call and on_event, then
// checks the outcome in the plug-in's own memory. data(obj) gives the instance's fields and
// state() the counters its routines raise, so a test can tell what the host did from what the
// plug-in did. Reference counts are compared with exact numbers, which means that handles and
// Values still in scope are part of the sums. The counters are compared the same way, so a test
// relies on them starting from their defaults.
class Calls : public Host {
 protected:
  // The order matters: make looks the class up by name, so load() must have registered the
  // plug-in's classes first.
  void SetUp() override {
    Host::SetUp();
    load();
    obj = rt->make("FixtureKTZ");
  }
  // Dropping the handle can run the plug-in's close_fixture, which needs the host's unlock
  // service, so it comes before the host is taken down. The handle may be empty already, as after
  // the Close test.
  void TearDown() override {
    obj.reset();
    Host::TearDown();
  }
  Object obj;
};

// Checks both directions separately: a write through the host is read from the raw field, and a
// raw write is read through the host. A wrong offset used alike by getter and setter would
// otherwise go unnoticed.
TEST_F(Calls, StandardAccessorsReadAndWriteTheFieldWithoutRoutines) {
  rt->set(obj, "Count", 5);
  rt->set(obj, "flag", true);  // names are case-insensitive
  rt->set(obj, "Ratio", 7);    // an Integer widens to Double
  EXPECT_EQ(data(obj)->count, 5);
  EXPECT_TRUE(data(obj)->flag);
  EXPECT_EQ(data(obj)->ratio, 7.0);
  data(obj)->count = -12;
  data(obj)->ratio = 0.25;
  EXPECT_EQ(std::get<int32_t>(rt->get(obj, "Count")), -12);
  EXPECT_EQ(std::get<bool>(rt->get(obj, "Flag")), true);
  EXPECT_EQ(std::get<double>(rt->get(obj, "Ratio")), 0.25);
  // Nothing has written Fixed, so this also shows that instance data starts as zero.
  EXPECT_EQ(std::get<int32_t>(rt->get(obj, "Fixed")), 0);
  data(obj)->flag = 2;  // any non-zero byte is true
  EXPECT_EQ(std::get<bool>(rt->get(obj, "Flag")), true);
  // These two counters belong to the Routed routines, which no access above may enter.
  EXPECT_EQ(state()->routed_gets + state()->routed_sets, 0);
}

TEST_F(Calls, StandardObjectFieldsHoldOneReference) {
  Object a = rt->string("first");
  Object b = rt->string("second");
  rt->set(obj, "Name", a);
  EXPECT_EQ(ht::ref_count(*rt, a), 2);
  EXPECT_EQ(reinterpret_cast<void*>(data(obj)->name), a.get());
  rt->set(obj, "Name", b);  // takes the new, drops the old
  EXPECT_EQ(ht::ref_count(*rt, a), 1);
  EXPECT_EQ(ht::ref_count(*rt, b), 2);
  Value got = rt->get(obj, "Name");
  EXPECT_EQ(text(*rt, got), "second");
  EXPECT_EQ(ht::ref_count(*rt, b), 3);  // the value read is a reference of its own
  rt->set(obj, "Name", b);         // the same value again keeps one reference
  EXPECT_EQ(ht::ref_count(*rt, b), 3);
  rt->set(obj, "Name", Value{});
  EXPECT_EQ(ht::ref_count(*rt, b), 2);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rt->get(obj, "Name")));

  Object peer = rt->make("FixtureKTZ");
  rt->set(obj, "Peer", peer);
  Object sub = rt->make("FixtureSubKTZ");
  rt->set(obj, "Peer", sub);  // a subclass fits
  EXPECT_EQ(ht::ref_count(*rt, peer), 1);
  rt->set(obj, "Pic", rt->picture(2, 2));
  EXPECT_EQ(ht::live(*rt, "Picture"), 1);
}

TEST_F(Calls, RoutinesServePropertiesWithoutStandardAccessors) {
  rt->set(obj, "Routed", 41);
  EXPECT_EQ(state()->routed_sets, 1);
  EXPECT_EQ(state()->last_param, 77u);  // the parameter word passes through
  EXPECT_EQ(std::get<int32_t>(rt->get(obj, "Routed")), 41);
  EXPECT_EQ(state()->routed_gets, 1);

  rt->set(obj, "Level", 2.5);  // declared "double" in lower case
  EXPECT_EQ(std::get<double>(rt->get(obj, "Level")), 2.5);

  Object s = rt->string("label");
  rt->set(obj, "Label", s);
  EXPECT_EQ(ht::ref_count(*rt, s), 2);
  {
    Value v = rt->get(obj, "Label");  // the getter's reference is adopted, not added to
    EXPECT_EQ(ht::ref_count(*rt, s), 3);
  }
  EXPECT_EQ(ht::ref_count(*rt, s), 2);

  EXPECT_TRUE(std::holds_alternative<std::monostate>(rt->get(obj, "Buddy")));
  Object peer = rt->make("FixtureKTZ");
  rt->set(obj, "Peer", peer);
  {
    Value buddy = rt->get(obj, "Buddy");
    EXPECT_EQ(std::get<Object>(buddy).get(), peer.get());
  }
  EXPECT_EQ(ht::ref_count(*rt, peer), 2);

  EXPECT_EQ(std::get<bool>(rt->get(obj, "Ready")), false);
  rt->set(obj, "Count", 1);
  EXPECT_EQ(std::get<bool>(rt->get(obj, "Ready")), true);
}

// One request the host must refuse. The message is searched for inside the error text, so a case
// may give just the part that matters.
struct Wrong {
  const char* label;
  std::function<void(Runtime&, Object&)> act;
  const char* message;
};

TEST_F(Calls, MismatchesAreErrorsWithClearMessages) {
  // Arguments are numbered from 1 in the messages. In the "object argument" case the nil passed
  // for the string is accepted, which is why the complaint is about argument 5 and not 4.
  const Wrong cases[] = {
      {"read-only", [](Runtime& r, Object& o) { r.set(o, "Fixed", 1); }, "FixtureKTZ.Fixed is read-only"},
      {"read-only routine", [](Runtime& r, Object& o) { r.set(o, "Ready", true); }, "FixtureKTZ.Ready is read-only"},
      {"unknown property", [](Runtime& r, Object& o) { r.get(o, "Nope"); }, "FixtureKTZ has no property 'Nope'"},
      {"unknown property set", [](Runtime& r, Object& o) { r.set(o, "Nope", 1); }, "has no property 'Nope'"},
      {"Boolean for Integer", [](Runtime& r, Object& o) { r.set(o, "Count", true); }, "FixtureKTZ.Count: value must be Integer, got Boolean"},
      {"Double for Integer", [](Runtime& r, Object& o) { r.set(o, "Count", 1.5); }, "must be Integer, got Double"},
      {"Integer for Boolean", [](Runtime& r, Object& o) { r.set(o, "Flag", 1); }, "must be Boolean, got Integer"},
      {"Integer for String", [](Runtime& r, Object& o) { r.set(o, "Name", 1); }, "must be String, got Integer"},
      {"String for Picture", [](Runtime& r, Object& o) { r.set(o, "Pic", r.string("x")); }, "must be Picture, got String"},
      {"wrong class", [](Runtime& r, Object& o) { r.set(o, "Peer", r.make("Timer")); }, "must be FixtureKTZ, got Timer"},
      {"too few arguments", [](Runtime& r, Object& o) { r.call(o, "Add", {1}); }, "FixtureKTZ.Add: expects 2 argument(s), got 1"},
      {"too many arguments", [](Runtime& r, Object& o) { r.call(o, "Fire", {1}); }, "expects 0 argument(s), got 1"},
      {"argument type", [](Runtime& r, Object& o) { r.call(o, "Add", {r.string("2"), 3}); }, "argument 1 (a) must be Integer, got String"},
      {"object argument", [](Runtime& r, Object& o) { r.call(o, "Mix", {1, true, 1.0, Value{}, r.string("p"), Value{}}); }, "argument 5 (p) must be Picture, got String"},
      {"unknown method", [](Runtime& r, Object& o) { r.call(o, "Nope"); }, "FixtureKTZ has no method 'Nope'"},
      {"property called", [](Runtime& r, Object& o) { r.call(o, "Count"); }, "FixtureKTZ.Count is a property, not a method"},
      {"method assigned", [](Runtime& r, Object& o) { r.set(o, "Add", 1); }, "FixtureKTZ.Add cannot be assigned"},
      {"nil object", [](Runtime& r, Object&) { r.get(Object(), "Count"); }, "nil object"},
      {"unknown event", [](Runtime& r, Object& o) { r.on_event(o, "Pong", [] {}); }, "FixtureKTZ has no event 'Pong'"},
      {"unknown shared", [](Runtime& r, Object&) { r.call_shared("FixtureKTZ", "Add", {1, 2}); }, "has no shared method 'Add'"},
      {"shared of unknown class", [](Runtime& r, Object&) { r.call_shared("NoSuchKTZ", "Version"); }, "unknown class 'NoSuchKTZ'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.act(*rt, obj);
      // Reached when act returns without throwing. It records a failure but lets the loop go on to
      // the remaining cases.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The cases share one obj, so this covers the refused writes to Count together: a value stored
  // before its type check would show here.
  EXPECT_EQ(data(obj)->count, 0);  // nothing was written by a refused call
}

TEST_F(Calls, MethodsTakeEveryParameterType) {
  EXPECT_EQ(std::get<int32_t>(rt->call(obj, "Add", {2, -5})), -3);
  EXPECT_EQ(std::get<double>(rt->call(obj, "Half", {3.0})), 1.5);
  EXPECT_EQ(std::get<double>(rt->call(obj, "half", {3})), 1.5);
  Object peer = rt->make("FixtureKTZ");
  Value r = rt->call(obj, "Mix", {7, true, 2.5, rt->string("hi"), rt->picture(1, 1), peer});
  EXPECT_EQ(text(*rt, r), "7 true 2.50 hi pic obj");
  r = rt->call(obj, "Mix", {-1, false, 0.0, Value{}, Value{}, Value{}});
  EXPECT_EQ(text(*rt, r), "-1 false 0.00 nil nopic noobj");
  EXPECT_EQ(ht::live(*rt, "Picture"), 0);
}

TEST_F(Calls, ByrefParametersWriteBack) {
  std::vector<Value> args{3, false, 1.0, rt->string("a"), Value{}};
  Object a = std::get<Object>(args[3]);
  rt->call(obj, "Swap", args);
  EXPECT_EQ(std::get<int32_t>(args[0]), 7);
  EXPECT_EQ(std::get<bool>(args[1]), true);
  EXPECT_EQ(std::get<double>(args[2]), 1.5);
  EXPECT_EQ(text(*rt, args[3]), "a!");
  EXPECT_EQ(std::get<Object>(args[4]).get(), obj.get());
  EXPECT_EQ(ht::ref_count(*rt, obj), 2);  // the routine's reference, now the variable's
  EXPECT_EQ(ht::ref_count(*rt, a), 1);    // the variable let go of its old string
  EXPECT_EQ(ht::ref_count(*rt, std::get<Object>(args[3])), 1);

  // Nil primitives start at zero.
  std::vector<Value> nils{Value{}, Value{}, Value{}, Value{}, Value{}};
  rt->call(obj, "Swap", nils);
  EXPECT_EQ(std::get<int32_t>(nils[0]), 1);
  EXPECT_EQ(text(*rt, nils[3]), "nil!");

  std::vector<Value> out{rt->string("old")};
  rt->call(obj, "ClearOut", out);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(out[0]));
}

TEST_F(Calls, SharedMethodsTakeNoInstance) {
  EXPECT_EQ(std::get<int32_t>(rt->call_shared("FixtureKTZ", "Version")), 42);
  EXPECT_EQ(std::get<int32_t>(rt->call_shared("FixtureKTZ", "Sum", {2, 3})), 5);
  // The subclass registers no shared methods of its own, so the lookup has to go on to its super
  // class.
  EXPECT_EQ(std::get<int32_t>(rt->call_shared("FixtureSubKTZ", "Version")), 42);  // inherited
}

// Enabled is declared as a method with a result and a second routine. Reading or calling it runs
// the first routine, assigning runs the second.
TEST_F(Calls, SecondRoutineServesAssignment) {
  EXPECT_EQ(std::get<bool>(rt->get(obj, "Enabled")), false);
  rt->set(obj, "Enabled", true);
  EXPECT_TRUE(data(obj)->enabled);
  EXPECT_EQ(std::get<bool>(rt->call(obj, "Enabled")), true);
  // No timer has been made, and timer_fired answers -1 for that.
  EXPECT_EQ(std::get<int32_t>(rt->get(obj, "TimerFired")), -1);  // a result and no parameters reads like a property
  // The declared result type is also the type for assignment, so an Integer is refused for a
  // Boolean.
  EXPECT_THROW(rt->set(obj, "Enabled", 1), Error);
}

TEST_F(Calls, EventsRunTheAttachedHandler) {
  rt->call(obj, "Fire");
  EXPECT_EQ(state()->fired_without, 1);  // nothing attached: null routine

  int pings = 0;
  rt->on_event(obj, "Ping", [&] { ++pings; });
  rt->call(obj, "Fire");
  rt->call(obj, "Fire");
  EXPECT_EQ(pings, 2);
  EXPECT_EQ(state()->fired, 2);

  // Another instance has no handler of its own.
  Object other = rt->make("FixtureKTZ");
  rt->call(other, "Fire");
  // Up from 1: the handler attached to obj must not be found for another instance of the same
  // class.
  EXPECT_EQ(state()->fired_without, 2);

  // A handler replaced from inside itself finishes; the new one runs next time.
  int second = 0;
  // The outer handler is replaced while it is still running, so the host has to keep it alive
  // until it returns; its captures would vanish under it otherwise. The first Fire installs the
  // inner handler and the second runs it, hence 1.
  rt->on_event(obj, "Ping", [&] { rt->on_event(obj, "Ping", [&] { ++second; }); });
  rt->call(obj, "Fire");
  rt->call(obj, "Fire");
  EXPECT_EQ(second, 1);

  // An event with a parameter and a result: the routine answers zero.
  int tallies = 0;
  rt->on_event(obj, "Tally", [&] { ++tallies; });
  rt->call(obj, "Tally", {9});
  EXPECT_EQ(tallies, 1);
  // tally_result is -1 before any call and -2 when no routine was found, so 0 can only be the
  // routine's own answer.
  EXPECT_EQ(state()->tally_result, 0);

  // Inherited events work on a subclass.
  Object sub = rt->make("FixtureSubKTZ");
  int sub_pings = 0;
  rt->on_event(sub, "Ping", [&] { ++sub_pings; });
  // fire() passes the event word of the parent class, and the handler attached to the subclass
  // instance must be found by it.
  rt->call(sub, "Fire");
  EXPECT_EQ(sub_pings, 1);
}

TEST_F(Calls, HandlersMayThrowOrReleaseTheirInstance) {
  rt->on_event(obj, "Ping", [] { throw std::runtime_error("from host code"); });
  try {
    rt->call(obj, "Fire");
    FAIL() << "the handler's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from host code");
  }
  EXPECT_EQ(state()->fired, 1);  // the plug-in's routine returned normally

  // The last reference goes inside the instance's own handler: the instance lives
  // until the call returns, then goes.
  Object victim = rt->make("FixtureKTZ");
  rt->on_event(victim, "Ping", [&] { victim.reset(); });
  Object target = victim;
  victim = target;
  target.reset();
  rt->call(victim, "Fire");
  EXPECT_FALSE(victim);
  EXPECT_EQ(ht::live(*rt, "FixtureKTZ"), 1);  // only obj
  EXPECT_EQ(state()->destroyed, 1);
}

TEST_F(Calls, CloseThenDestructorRunsTheRoutineTwiceHarmlessly) {
  rt->set(obj, "Name", rt->string("held"));
  rt->call(obj, "Close");
  EXPECT_EQ(state()->destroyed, 1);
  EXPECT_EQ(ht::live(*rt, "String"), 0);
  obj.reset();
  EXPECT_EQ(state()->destroyed, 1);
  EXPECT_EQ(ht::live(*rt, "FixtureKTZ"), 0);
}

}  // namespace
}  // namespace rtest
