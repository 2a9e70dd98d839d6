// The resolver and the host services outside strings and pictures: look-up counts,
// old and partial hosts, class references, instances, properties by name, memory
// blocks, movies, folder items, movie start-up.
#include "runtime/support.h"

#include <platform/base.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace rtest {
namespace {

using Services = Host;

// Each name must appear once: the test below resolves every entry and expects a look-up count of
// exactly 1, so a repeated name would give 2 and fail.
const char* const kServices[] = {
    "PluginRegisterClass", "PluginNewInstance", "REALLockObject", "REALUnlockObject", "REALLockString",
    "REALUnlockString", "GetEventInstance", "REALSetPropValueInt", "REALGetPropValueBool", "REALLoadGlobalMethod",
    "pluginObjectType", "REALBuildString", "REALGetStringEncoding", "REALSetStringEncoding", "REALConvertString",
    "PluginGetStringData", "PluginDisposeStringData", "newPicture", "REALLockPictureDescription",
    "unlockPictureDescription", "REALPictureClearCache", "REALFSSpecFromFolderItem", "FolderItemFromFSSpec",
    "newMemoryBlock", "memoryBlockGetPtr", "REALenterMovies", "REALSetMovieMovie", "RegisterPluginVersion",
    "REALGetRBVersion", "StringGetCString",
};

TEST_F(Services, EveryServiceResolvesAndLookUpsAreCounted) {
  start();
  for (const char* name : kServices) {
    EXPECT_NE(rt->resolve(name), nullptr) << name;
    EXPECT_EQ(ht::lookups(*rt, name), 1) << name;
  }
  EXPECT_EQ(rt->resolve("NoSuchService"), nullptr);
  EXPECT_EQ(rt->resolve("NoSuchService"), nullptr);
  EXPECT_EQ(ht::lookups(*rt, "NoSuchService"), 2);
  EXPECT_EQ(rt->resolve(nullptr), nullptr);
  EXPECT_EQ(rt->service("REALLockObject"), rt->resolve("REALLockObject"));
  EXPECT_EQ(ht::lookups(*rt, "REALLockObject"), 2);  // service() asks without counting
  EXPECT_EQ(service<double (*)()>(*rt, "REALGetRBVersion")(), 2013.0);
}

TEST_F(Services, OldAndPartialHosts) {
  Options o;
  o.version = std::nullopt;
  o.removed_services = {"PluginGetStringData", "REALLockObject"};
  load(o);
  EXPECT_EQ(state()->host_version, -1);  // the plug-in found no version service
  EXPECT_EQ(ht::lookups(*rt, "REALGetRBVersion"), 1);
  EXPECT_EQ(rt->resolve("REALGetRBVersion"), nullptr);
  EXPECT_EQ(rt->resolve("PluginGetStringData"), nullptr);
  EXPECT_EQ(rt->resolve("REALLockObject"), nullptr);
  EXPECT_EQ(ht::lookups(*rt, "REALLockObject"), 1);
  EXPECT_EQ(rt->service("REALLockObject"), nullptr);
  EXPECT_NE(rt->resolve("REALUnlockObject"), nullptr);
  rt.reset();

  Options old;
  old.version = 2011.5;
  load(old);
  EXPECT_EQ(state()->host_version, 2011.5);
}

TEST_F(Services, ClassReferencesTellTheKindOfApplication) {
  struct Kind {
    AppKind kind;
    const char* answered;
  };
  // Each kind needs its own runtime, since the kind is an option given at load; the reset at the
  // end of the loop body makes way for the next.
  for (const Kind& k : {Kind{AppKind::Desktop, "Application"}, Kind{AppKind::Console, "ConsoleApplication"},
                        Kind{AppKind::Web, "WebApplication"}}) {
    SCOPED_TRACE(k.answered);
    Options o;
    o.kind = k.kind;
    load(o);
    auto ref = service<uintptr_t (*)(const char*)>(*rt, "pluginObjectType");
    // The two sides must agree for each name, so exactly one of the three application classes has
    // a reference. In a Console application, ConsoleApplication answers non-zero and the other two
    // answer 0.
    for (const char* app : {"Application", "ConsoleApplication", "WebApplication"})
      EXPECT_EQ(ref(app) != 0, std::strcmp(app, k.answered) == 0) << app;
    for (const char* known : {"Timer", "Movie", "FolderItem", "MemoryBlock", "Picture", "String", "FixtureKTZ"})
      EXPECT_NE(ref(known), 0u) << known;
    EXPECT_EQ(ref("NoSuchKTZ"), 0u);
    EXPECT_EQ(ref(nullptr), 0u);
    // Having a class reference does not make a class creatable: the application class is known
    // here, yet make() refuses it.
    EXPECT_THROW(rt->make(k.answered), Error);
    rt.reset();
  }
}

TEST_F(Services, NewInstancesAndReferences) {
  load();
  auto make = service<REALobject (*)(const char*)>(*rt, "PluginNewInstance");
  auto lock = service<void (*)(REALobject)>(*rt, "REALLockObject");
  auto unlock = service<void (*)(REALobject)>(*rt, "REALUnlockObject");
  for (const char* name : {"FixtureKTZ", "FixtureTimerKTZ", "Timer", "Movie", "FolderItem", "MemoryBlock"}) {
    SCOPED_TRACE(name);
    Object o = Object::adopt(make(name));
    ASSERT_TRUE(o);
    EXPECT_EQ(ht::ref_count(*rt, o), 1);
    EXPECT_EQ(ht::live(*rt, name), 1);
  }
  for (const char* name : {"String", "Picture", "Application", "NoSuchKTZ"}) EXPECT_EQ(make(name), nullptr) << name;
  EXPECT_EQ(make(nullptr), nullptr);

  Object o = Object::adopt(make("FixtureKTZ"));
  lock(o.get());
  EXPECT_EQ(ht::ref_count(*rt, o), 2);
  unlock(o.get());
  EXPECT_EQ(ht::ref_count(*rt, o), 1);
  int junk = 0;
  lock(reinterpret_cast<REALobject>(&junk));  // no host object: ignored
  unlock(reinterpret_cast<REALobject>(&junk));
  lock(nullptr);
  unlock(nullptr);
  EXPECT_EQ(junk, 0);
  EXPECT_EQ(ht::ref_count(*rt, o), 1);

  auto event = service<void* (*)(REALcontrolInstance, uintptr_t)>(*rt, "GetEventInstance");
  rt->on_event(o, "Ping", [] {});
  auto word = rt->definition("FixtureKTZ")->events[0].hostWord;
  EXPECT_NE(event(reinterpret_cast<REALcontrolInstance>(o.get()), word), nullptr);
  EXPECT_EQ(event(reinterpret_cast<REALcontrolInstance>(o.get()), 12345), nullptr);
  EXPECT_EQ(event(nullptr, word), nullptr);
  Object timer = rt->make("Timer");  // the word of another class's event
  EXPECT_EQ(event(reinterpret_cast<REALcontrolInstance>(timer.get()), word), nullptr);
}

TEST_F(Services, PropertiesByName) {
  load();
  auto set_int = service<bool (*)(REALobject, const char*, int32_t)>(*rt, "REALSetPropValueInt");
  auto get_bool = service<bool (*)(REALobject, const char*, bool*)>(*rt, "REALGetPropValueBool");
  Object timer = rt->make("Timer");
  // The names are set in lower case here and read back capitalised, so property look-up ignores
  // case.
  EXPECT_TRUE(set_int(timer.get(), "period", 250));
  EXPECT_TRUE(set_int(timer.get(), "mode", 1));
  EXPECT_EQ(std::get<int32_t>(rt->get(timer, "Period")), 250);
  EXPECT_EQ(std::get<int32_t>(rt->get(timer, "Mode")), 1);

  Object o = rt->make("FixtureKTZ");
  EXPECT_TRUE(set_int(o.get(), "Count", 9));
  // Count is a plain field and the value lands directly in the class data, while Routed below goes
  // through a setter routine that keeps its own tally.
  EXPECT_EQ(data(o)->count, 9);
  EXPECT_TRUE(set_int(o.get(), "Routed", 4));
  EXPECT_EQ(state()->routed_sets, 1);
  // Through this service a wrong type, a read-only or unknown property and a null argument all
  // answer false; nothing is thrown to the plug-in.
  EXPECT_FALSE(set_int(o.get(), "Flag", 1));   // not an Integer
  EXPECT_FALSE(set_int(o.get(), "Fixed", 1));  // read-only
  EXPECT_FALSE(set_int(o.get(), "Nope", 1));
  EXPECT_FALSE(set_int(nullptr, "Count", 1));
  EXPECT_FALSE(set_int(o.get(), nullptr, 1));

  data(o)->flag = true;
  bool v = false;
  EXPECT_TRUE(get_bool(o.get(), "Flag", &v));
  EXPECT_TRUE(v);
  EXPECT_TRUE(get_bool(o.get(), "Ready", &v));  // through the getter routine
  EXPECT_TRUE(v);
  EXPECT_FALSE(get_bool(o.get(), "Count", &v));
  EXPECT_FALSE(get_bool(o.get(), "Flag", nullptr));
  EXPECT_FALSE(get_bool(nullptr, "Flag", &v));
}

TEST_F(Services, MemoryBlocksMoviesAndFolderItems) {
  load();
  auto block = service<REALmemoryBlock (*)(int32_t)>(*rt, "newMemoryBlock");
  auto ptr = service<void* (*)(REALmemoryBlock)>(*rt, "memoryBlockGetPtr");
  // A memory block handle and an object handle are the same pointer under different types, so the
  // cast lets Object own the new block and release it.
  Object m = Object::adopt(reinterpret_cast<REALobject>(block(16)));
  ASSERT_TRUE(m);
  auto* bytes = static_cast<uint8_t*>(ptr(reinterpret_cast<REALmemoryBlock>(m.get())));
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], 0);
  // Byte 15 is the last of the 16. Seeing the value through memory_block_bytes() shows that the
  // service gave out the block's own storage and not a copy.
  bytes[15] = 0xAB;
  EXPECT_EQ(rt->memory_block_bytes(m).size(), 16u);
  EXPECT_EQ(rt->memory_block_bytes(m)[15], 0xAB);
  EXPECT_EQ(std::get<int32_t>(rt->get(m, "Size")), 16);
  // A negative size gives no block, but a size of 0 gives a block with a non-null pointer. A
  // non-null pointer therefore does not mean that there is a byte to read.
  EXPECT_EQ(block(-1), nullptr);
  EXPECT_NE(ptr(reinterpret_cast<REALmemoryBlock>(rt->memory_block(0).get())), nullptr);
  EXPECT_EQ(ptr(nullptr), nullptr);

  auto set_movie = service<void (*)(REALmovie, void*)>(*rt, "REALSetMovieMovie");
  Object movie = rt->make("Movie");
  EXPECT_EQ(rt->movie(movie), nullptr);
  // The movie is kept as an opaque pointer and compared by address, so the address of any variable
  // serves.
  int platform_movie = 0;
  set_movie(reinterpret_cast<REALmovie>(movie.get()), &platform_movie);
  EXPECT_EQ(rt->movie(movie), &platform_movie);
  // m is a genuine host object of the wrong class, so the service has to check the class and not
  // merely that the handle is known.
  set_movie(reinterpret_cast<REALmovie>(m.get()), &platform_movie);  // not a movie: ignored
  set_movie(nullptr, &platform_movie);

  // The process number keeps test programs running at the same time from sharing a file.
  std::string path = std::filesystem::temp_directory_path() / ("capvox-runtime-" + std::to_string(getpid()));
  Object f = rt->folder_item(path);
  EXPECT_EQ(rt->path(f), path);
  EXPECT_EQ(text(*rt, rt->get(f, "NativePath")), path);
  EXPECT_FALSE(std::get<bool>(rt->get(f, "Exists")));
  // Opening for writing creates an empty file. The same folder item answered false before and true
  // after, so Exists looks at the disk on each read.
  std::fclose(std::fopen(path.c_str(), "w"));
  EXPECT_TRUE(std::get<bool>(rt->get(f, "Exists")));
  std::remove(path.c_str());
}

TEST_F(Services, FSSpecsFromAndToFolderItems) {
  load();
  auto to_spec = service<bool (*)(FSSpec*, REALfolderItem)>(*rt, "REALFSSpecFromFolderItem");
  auto to_item = service<REALfolderItem (*)(const FSSpec*)>(*rt, "FolderItemFromFSSpec");
  auto item = [](const Object& o) { return reinterpret_cast<REALfolderItem>(o.get()); };
  char tmpl[] = "/tmp/capvox-fsspec-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::filesystem::canonical(tmpl);
  const std::string path = dir + "/café.mov";  // a recording not made yet

  FSSpec spec{};
  Object f = rt->folder_item(path);
  ASSERT_TRUE(to_spec(&spec, item(f)));
  EXPECT_EQ(spec.name[0], 8);
  EXPECT_EQ(spec.name[4], 0x8E);
  Object back = Object::adopt(reinterpret_cast<REALobject>(to_item(&spec)));
  ASSERT_TRUE(back);
  EXPECT_EQ(rt->path(back), path);
  EXPECT_EQ(ht::ref_count(*rt, back), 1);
  EXPECT_EQ(ht::live(*rt, "FolderItem"), 2);

  // Anything that is not a folder item with a convertible path leaves the FSSpec untouched.
  const FSSpec good = spec;
  int junk = 0;
  Object timer = rt->make("Timer");
  Object unnamed = rt->make("FolderItem");
  Object orphan = rt->folder_item(dir + "/missing/a.mov");
  Object too_long = rt->folder_item(dir + "/" + std::string(256, 'a'));  // past the file system's names
  for (REALfolderItem bad : {reinterpret_cast<REALfolderItem>(&junk), item(timer), item(unnamed), item(orphan),
                             item(too_long), REALfolderItem{}}) {
    std::memset(&spec, 0xA5, sizeof spec);
    EXPECT_FALSE(to_spec(&spec, bad));
    EXPECT_EQ(spec.name[0], 0xA5);
  }
  EXPECT_FALSE(to_spec(nullptr, item(f)));

  FSSpec unknown = good;
  unknown.parID += 1000;
  EXPECT_EQ(to_item(&unknown), nullptr);
  EXPECT_EQ(to_item(nullptr), nullptr);
  EXPECT_EQ(ht::live(*rt, "FolderItem"), 5);
  std::filesystem::remove(dir);
}

TEST_F(Services, EnterMoviesAnswersThePlatformsResult) {
  load();
  EXPECT_EQ(state()->enter_movies, 0);
  rt.reset();
  // The failure is set up after the first runtime has gone and before the next load, because
  // EnterMovies is called while the plug-in loads. The platform's code must arrive in the
  // plug-in's state unchanged.
  pt::fail_next("EnterMovies", -108);
  load();
  EXPECT_EQ(state()->enter_movies, -108);
}

}  // namespace
}  // namespace rtest
