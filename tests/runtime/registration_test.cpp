// Loading a plug-in and registering its classes: offsets, sizes, order, super classes,
// and malformed definitions refused with a message.
#include "runtime/support.h"

#include <gd.h>

#include <cstring>

#include <unistd.h>
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace rtest {
namespace {

using Registration = Host;

TEST_F(Registration, LoadsTheFixtureAndLaysOutItsClasses) {
  load();
  EXPECT_EQ(rt->class_names(), (std::vector<std::string>{"FixtureKTZ", "FixtureSubKTZ", "FixtureTimerKTZ"}));
  EXPECT_EQ(rt->plugin_version(), 9);
  EXPECT_EQ(state()->host_version, 2013.0);

  auto* base = rt->definition("FixtureKTZ");
  auto* sub = rt->definition("FixtureSubKTZ");
  auto* timer = rt->definition("FixtureTimerKTZ");
  ASSERT_TRUE(base && sub && timer);
  EXPECT_NE(base->dataOffset, 0u);
  EXPECT_EQ(base->dataOffset % 16, 0u);
  // A subclass's data follows its super class's, rounded to 16.
  EXPECT_EQ(sub->dataOffset, base->dataOffset + (sizeof(FixtureData) + 15) / 16 * 16);
  EXPECT_GT(timer->dataOffset, rt->definition("Timer")->dataOffset);
  EXPECT_NE(base->events[0].hostWord, 0u);
  EXPECT_NE(base->events[1].hostWord, 0u);
  EXPECT_NE(base->events[0].hostWord, base->events[1].hostWord);

  // The subclass's own field and the inherited ones do not overlap.
  auto o = rt->make("FixtureSubKTZ");
  rt->set(o, "Extra", 7);
  rt->set(o, "Count", 3);
  EXPECT_EQ(std::get<int32_t>(rt->get(o, "Extra")), 7);
  EXPECT_EQ(std::get<int32_t>(rt->get(o, "Count")), 3);
  int32_t raw;
  std::memcpy(&raw, reinterpret_cast<char*>(o.get()) + sub->dataOffset, sizeof raw);
  EXPECT_EQ(raw, 7);
  EXPECT_EQ(ht::live(*rt, "FixtureSubKTZ"), 1);
  EXPECT_EQ(ht::live(*rt, "FixtureKTZ"), 0);  // counted under its own class
  o.reset();
  // Both destructors ran: the subclass's and the inherited one.
  EXPECT_EQ(state()->sub_destroyed, 1);
  EXPECT_EQ(state()->destroyed, 1);
}

TEST_F(Registration, NewInstancesAreZeroFilled) {
  load();
  auto o = rt->make("FixtureKTZ");
  const char* d = reinterpret_cast<const char*>(data(o));
  for (size_t i = 0; i < sizeof(FixtureData); ++i) ASSERT_EQ(d[i], 0) << "byte " << i;
  EXPECT_EQ(ht::ref_count(*rt, o), 1);
  Object copy = o;
  EXPECT_EQ(ht::ref_count(*rt, o), 2);
  EXPECT_THROW(rt->make("NoSuchKTZ"), Error);
}

TEST_F(Registration, LoadFailuresAreReported) {
  // The test calls rt->load() itself, so it begins with start() and a runtime that has no plug-in
  // yet.
  start();
  // error() is read straight after each refused load because it has to describe the latest
  // failure: first the missing path, then the missing entry point.
  EXPECT_FALSE(rt->load("/nonexistent/libnothing.so"));
  EXPECT_NE(rt->error().find("/nonexistent/libnothing.so"), std::string::npos);
  EXPECT_FALSE(rt->load(CAPVOX_HOST_PATH));  // a library without the entry point
  EXPECT_NE(rt->error().find("REALPluginMain"), std::string::npos);
  // The constructor has to throw while rt is alive, and the failed attempt must not replace or
  // clear what current() returns.
  EXPECT_THROW(Runtime second, Error);  // one runtime at a time
  EXPECT_EQ(Runtime::current(), rt.get());

  std::string lib = Runtime::default_plugin_path();
  std::string host = CAPVOX_HOST_PATH;
  // The expected path is the host library's folder plus the plug-in's file name. For a host at
  // /a/b/host.so, rfind finds the last slash and the prefix is "/a/b/". With no slash, npos + 1
  // wraps to 0 and the prefix is empty.
  EXPECT_EQ(lib, host.substr(0, host.rfind('/') + 1) + "libcapvox.so");
}

// A plug-in or QuickDraw library missing from an installed tree is named with the
// folder it was looked for in; nothing is loaded, and a later load still works.
TEST_F(Registration, MissingFilesAreNamedWithTheFolderLookedIn) {
  start();
  EXPECT_FALSE(rt->load("/nonexistent/lib/libcapvox.so"));
  EXPECT_EQ(rt->error(), "cannot find the plug-in /nonexistent/lib/libcapvox.so "
                         "(looked for libcapvox.so in /nonexistent/lib)");

  // The frameworks folder is a setting outside rt, so its value is kept here and put back before
  // the final load. Between changing and restoring it there are only EXPECT checks, so a failed
  // check does not skip the restore.
  const std::string real = pt::frameworks_folder();
  // This is a writable array because mkdtemp replaces the six X characters in place; a string
  // literal could not be passed.
  char empty[] = "/tmp/capvox-noframeworks-XXXXXX";
  ASSERT_NE(mkdtemp(empty), nullptr);
  pt::set_frameworks_folder(empty);
  // The fixture plug-in itself exists here. The folder is real but holds nothing, so the refusal
  // is about the library and the message must give both the full path and the folder searched.
  EXPECT_FALSE(rt->load(CAPVOX_FIXTURE_PATH));
  EXPECT_EQ(rt->error(), std::string("cannot find the QuickDraw library ") + empty +
                             "/ApplicationServices.framework/ApplicationServices (looked for "
                             "ApplicationServices.framework/ApplicationServices in the frameworks folder " +
                             empty + ")");
  pt::set_frameworks_folder("");
  EXPECT_FALSE(rt->load(CAPVOX_FIXTURE_PATH));
  EXPECT_EQ(rt->error(), "cannot find the QuickDraw library: no frameworks folder");
  // Three loads have been refused on this runtime by now, and none may have left a class
  // registered.
  EXPECT_TRUE(rt->class_names().empty());
  rmdir(empty);

  pt::set_frameworks_folder(real);
  // state() can be null, hence the test. When it is not, values from an earlier load may still be
  // in it. They are cleared before the load, since loading fills in fields such as host_version
  // and a later reset would wipe them.
  if (auto* s = state()) *s = FixtureState{};
  ASSERT_TRUE(rt->load(CAPVOX_FIXTURE_PATH)) << rt->error();
  EXPECT_EQ(rt->class_names().size(), 3u);
}

// An entry point linked into the test program, as white-box tests load the plug-in.
REALclassDefinition g_entry_class;
// The runtime calls this with its resolver, just as it would call a plug-in's entry point. The
// record is rebuilt on each run so that no dataOffset remains from before, and it has namespace
// scope so that the test can read the offset afterwards.
void entry_main(REALResolver resolver) {
  g_entry_class = REALclassDefinition{};
  g_entry_class.version = 9;
  g_entry_class.name = "EntryKTZ";
  g_entry_class.dataSize = 8;
  // The resolver returns an untyped pointer, so the cast must match the service's real signature:
  // one record pointer in, nothing out.
  reinterpret_cast<void (*)(REALclassDefinition*)>(resolver("PluginRegisterClass"))(&g_entry_class);
}

TEST_F(Registration, LoadsAnEntryLinkedIntoTheProgram) {
  start();
  ASSERT_TRUE(ht::load_entry(*rt, &entry_main));
  EXPECT_EQ(rt->class_names(), std::vector<std::string>{"EntryKTZ"});
  EXPECT_NE(g_entry_class.dataOffset, 0u);
  EXPECT_FALSE(ht::load_entry(*rt, &entry_main));  // loaded once
  EXPECT_TRUE(rt->registration_errors().empty());
}

// ---- Malformed definitions ----

int32_t dummy_getter(REALobject, uintptr_t) { return 0; }
// These routines exist for their addresses. Registration checks whether a routine is null, and no
// test here calls them through a class.
void dummy_method(REALobject) {}

// One row of the table: mutate spoils a valid record, and message is a fragment that the resulting
// error must contain. mutate is a plain function pointer, so the lambdas cannot capture anything.
struct Malformed {
  const char* label;
  void (*mutate)(REALclassDefinition&);
  const char* message;
};

// The record returned by valid_definition() points into these tables, so they must outlive that
// call. All records share them: a change made through one record's pointers shows in the others.
REALproperty g_props[2];
REALmethodDefinition g_methods[1];
REALevent g_events[1];
REALeventInstance g_instances[1];
REALmethodDefinition g_shared[1];

// Every table entry is written again on each call, which undoes whatever the previous case changed
// through the record's pointers. Resetting the record alone would let one case's damage reach the
// next.
REALclassDefinition valid_definition() {
  g_props[0] = {0, "P", "Integer", 0, kREALStandardAccessor, kREALStandardAccessor, 0, 0, 0, 0};
  // Q has a getter routine and no setter, which is accepted as a read-only property. Clearing the
  // getter is then enough to produce the "no getter" case.
  g_props[1] = {0, "Q", "Boolean", 0, reinterpret_cast<void*>(&dummy_getter), nullptr, 0, 0, 0, 0};
  g_methods[0] = {reinterpret_cast<void*>(&dummy_method), nullptr, "M(a as integer) as string", 0};
  g_events[0] = {"E(x as double)", 0};
  // The event instance is filled in but not attached to the record, because this class has no
  // super class to supply an Action event. The cases that need it set the pointer and count
  // themselves.
  g_instances[0] = {"Action", reinterpret_cast<void*>(&dummy_method)};
  g_shared[0] = {reinterpret_cast<void*>(&dummy_method), nullptr, "S", 0};
  // Value-initialising leaves the super class, event instances and dataOffset null or zero, so the
  // test can tell whether registration wrote an offset.
  REALclassDefinition d{};
  d.version = 9;
  d.name = "MalformedKTZ";
  // The bounds cases rely on this size. A 4-byte Integer at offset 13 would end at 17 and an
  // 8-byte Double at offset 12 would end at 20, both past 16.
  d.dataSize = 16;
  d.properties = g_props;
  d.propertyCount = 2;
  d.methods = g_methods;
  d.methodCount = 1;
  d.events = g_events;
  d.eventCount = 1;
  d.sharedMethods = g_shared;
  d.sharedMethodCount = 1;
  return d;
}

// Each row starts from the valid record and introduces one fault. The names "Timer" and
// "fixturektz" are refused because the host and the loaded fixture already hold them, so the
// fixture has to be loaded first. Names also clash when only the case differs, as with property
// "p" against "P".
const Malformed kMalformed[] = {
    {"version", [](REALclassDefinition& d) { d.version = 8; }, "record version 8, expected 9"},
    {"no name", [](REALclassDefinition& d) { d.name = nullptr; }, "no class name"},
    {"bad name", [](REALclassDefinition& d) { d.name = "Bad Name"; }, "malformed class name"},
    {"taken name", [](REALclassDefinition& d) { d.name = "Timer"; }, "already registered"},
    {"taken name, other case", [](REALclassDefinition& d) { d.name = "fixturektz"; }, "already registered"},
    {"unknown super", [](REALclassDefinition& d) { d.superName = "NoSuchKTZ"; }, "unknown super class 'NoSuchKTZ'"},
    {"string super", [](REALclassDefinition& d) { d.superName = "String"; }, "cannot be subclassed"},
    {"huge data", [](REALclassDefinition& d) { d.dataSize = ~uintptr_t{0}; }, "is too large"},
    {"properties without table", [](REALclassDefinition& d) { d.properties = nullptr; }, "properties: count 2 but no table"},
    {"methods without table", [](REALclassDefinition& d) { d.methods = nullptr; }, "methods: count 1 but no table"},
    {"events without table", [](REALclassDefinition& d) { d.events = nullptr; }, "events: count 1 but no table"},
    {"instances without table", [](REALclassDefinition& d) { d.eventInstanceCount = 1; }, "event instances: count 1 but no table"},
    {"shared without table", [](REALclassDefinition& d) { d.sharedMethods = nullptr; }, "shared methods: count 1 but no table"},
    {"garbage count", [](REALclassDefinition& d) { d.propertyCount = 0x7FFFFFFF; }, "count 2147483647 is too large"},
    {"property without name", [](REALclassDefinition& d) { d.properties[1].name = nullptr; }, "property 1: no name"},
    {"property bad name", [](REALclassDefinition& d) { d.properties[1].name = "9lives"; }, "property 1 '9lives': malformed name"},
    {"property without type", [](REALclassDefinition& d) { d.properties[0].type = nullptr; }, "property 0 'P': no type"},
    {"property malformed type", [](REALclassDefinition& d) { d.properties[0].type = "Int eger"; }, "malformed type name 'Int eger'"},
    {"property unsupported type", [](REALclassDefinition& d) { d.properties[0].type = "Single"; }, "unsupported type 'Single'"},
    {"property without getter", [](REALclassDefinition& d) { d.properties[1].getter = nullptr; }, "property 1 'Q': no getter"},
    {"field outside data", [](REALclassDefinition& d) { d.properties[0].param = 13; }, "lies outside the class data (16 bytes)"},
    {"double field outside data", [](REALclassDefinition& d) { d.properties[0].type = "Double"; d.properties[0].param = 12; }, "offset 12 (8 bytes)"},
    {"property twice", [](REALclassDefinition& d) { d.properties[1].name = "p"; }, "property 1 'p': declared twice"},
    {"method without declaration", [](REALclassDefinition& d) { d.methods[0].declaration = nullptr; }, "method 0: no declaration"},
    {"method without routine", [](REALclassDefinition& d) { d.methods[0].routine = nullptr; }, "method 0 'M(a as integer) as string': no routine"},
    {"parameter without type", [](REALclassDefinition& d) { d.methods[0].declaration = "M(a integer)"; }, "parameter 'a': expected 'as' and a type"},
    {"unclosed parameters", [](REALclassDefinition& d) { d.methods[0].declaration = "M(a as integer"; }, "expected ',' or ')'"},
    {"result without type", [](REALclassDefinition& d) { d.methods[0].declaration = "M as"; }, "result: expected a type after 'as'"},
    {"trailing text", [](REALclassDefinition& d) { d.methods[0].declaration = "M(a as integer) integer"; }, "unexpected text"},
    {"parameter twice", [](REALclassDefinition& d) { d.methods[0].declaration = "M(a as integer, A as string)"; }, "parameter 'A' declared twice"},
    {"second routine without result", [](REALclassDefinition& d) { d.methods[0] = {reinterpret_cast<void*>(&dummy_method), reinterpret_cast<void*>(&dummy_method), "M", 0}; }, "a second routine needs a result type"},
    {"event malformed", [](REALclassDefinition& d) { d.events[0].declaration = "E(x as"; }, "declaration 'E(x as'"},
    {"event without declaration", [](REALclassDefinition& d) { d.events[0].declaration = nullptr; }, "event 0: no declaration"},
    {"event instance without super", [](REALclassDefinition& d) { d.eventInstances = g_instances; d.eventInstanceCount = 1; }, "event instance 0 'Action': no such event in the super class"},
    {"event instance of unknown event", [](REALclassDefinition& d) { d.superName = "Timer"; g_instances[0].name = "Tick"; d.eventInstances = g_instances; d.eventInstanceCount = 1; }, "'Tick': no such event"},
    {"event instance without routine", [](REALclassDefinition& d) { d.superName = "Timer"; g_instances[0].routine = nullptr; d.eventInstances = g_instances; d.eventInstanceCount = 1; }, "'Action': no routine"},
    {"shared method malformed", [](REALclassDefinition& d) { d.sharedMethods[0].declaration = "S("; }, "declaration 'S('"},
};

TEST_F(Registration, MalformedDefinitionsAreRefusedWithAMessage) {
  load();
  auto reg = service<void (*)(REALclassDefinition*)>(*rt, "PluginRegisterClass");
  auto class_ref = service<uintptr_t (*)(const char*)>(*rt, "pluginObjectType");
  for (const auto& c : kMalformed) {
    SCOPED_TRACE(c.label);
    // A new record is built before each mutation, so the cases do not depend on the order of the
    // table.
    REALclassDefinition d = valid_definition();
    c.mutate(d);
    // Errors accumulate over the loop, so the count is taken first and must grow by exactly one.
    // That check is an ASSERT because back() on an empty list would be undefined.
    size_t before = rt->registration_errors().size();
    reg(&d);
    auto errors = rt->registration_errors();
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_NE(errors.back().find(c.message), std::string::npos) << errors.back();
    EXPECT_EQ(d.dataOffset, 0u);  // nothing written into a refused record
    // The "events without table" case leaves d.events null, so the pointer is tested before the
    // first entry is read.
    EXPECT_EQ(d.events ? d.events[0].hostWord : 0u, 0u);
    // The class must not be findable after a refusal, even when the fault lies in a part such as a
    // shared method and the name itself was acceptable.
    EXPECT_EQ(class_ref("MalformedKTZ"), 0u);
  }
  // A null record has no name to report, yet it still has to produce an error and not a crash.
  reg(nullptr);
  EXPECT_NE(rt->registration_errors().back().find("null record"), std::string::npos);

  // The untouched definition goes through, so no refusal above left anything behind.
  REALclassDefinition ok = valid_definition();
  reg(&ok);
  EXPECT_NE(ok.dataOffset, 0u);
  EXPECT_NE(ok.events[0].hostWord, 0u);
  EXPECT_NE(class_ref("MalformedKTZ"), 0u);
  EXPECT_EQ(rt->class_names().back(), "MalformedKTZ");
}

TEST_F(Registration, ForwardClassTypesResolveWhenUsed) {
  load();
  // A property may name a class registered later; it is checked when a value passes.
  static REALproperty props[] = {{0, "Later", "LaterKTZ", 0, kREALStandardAccessor, kREALStandardAccessor, 0, 0, 0, 0}};
  static REALclassDefinition early{};
  early.version = 9;
  early.name = "EarlyKTZ";
  early.dataSize = sizeof(void*);
  early.properties = props;
  early.propertyCount = 1;
  auto reg = service<void (*)(REALclassDefinition*)>(*rt, "PluginRegisterClass");
  reg(&early);
  ASSERT_TRUE(rt->registration_errors().empty());
  auto e = rt->make("EarlyKTZ");
  try {
    rt->set(e, "Later", rt->make("EarlyKTZ"));
    FAIL() << "no error for an unknown class type";
  } catch (const Error& err) {
    EXPECT_NE(std::string(err.what()).find("unknown class type 'LaterKTZ'"), std::string::npos) << err.what();
  }
  static REALclassDefinition later{};
  later.version = 9;
  later.name = "LaterKTZ";
  reg(&later);
  auto l = rt->make("LaterKTZ");
  rt->set(e, "Later", l);
  EXPECT_EQ(std::get<Object>(rt->get(e, "Later")).get(), l.get());
  rt->set(e, "Later", Value{});  // the field's reference is dropped
  EXPECT_EQ(ht::ref_count(*rt, l), 1);
}

}  // namespace
}  // namespace rtest
