// Plug-in classes whose super class is a built-in with native state: an instance is of
// the plug-in's class, with its own data, properties, events and destructor.
#include "runtime/support.h"

#include <capvox/class_definition.h>
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace rtest {
namespace {

int g_destroyed = 0;
void destroy(REALobject) { ++g_destroyed; }

REALproperty sub_props[] = {{0, "Tag", "Integer", 0, kREALStandardAccessor, kREALStandardAccessor, 0, 0, 0, 0}};
REALevent sub_events[] = {{"Touched", 0}};

REALclassDefinition subclass(const char* name, const char* super) {
  return capvox::ClassDefinition(name, 16)
      .superName(super)
      .destructor(destroy)
      .properties(sub_props)
      .events(sub_events);
}

REALclassDefinition block_sub = subclass("BlockSub", "MemoryBlock");
REALclassDefinition folder_sub = subclass("FolderSub", "FolderItem");

void entry(REALResolver resolve) {
  auto reg = reinterpret_cast<void (*)(REALclassDefinition*)>(resolve("PluginRegisterClass"));
  reg(&block_sub);
  reg(&folder_sub);
}

using BuiltinSubclass = Host;

TEST_F(BuiltinSubclass, InstanceIsOfThePluginClass) {
  start();
  ASSERT_TRUE(ht::load_entry(*rt, &entry)) << rt->error();
  ASSERT_EQ(rt->class_names(), (std::vector<std::string>{"BlockSub", "FolderSub"}));
  struct Case {
    const char* cls;
    const char* super;
  } cases[] = {{"BlockSub", "MemoryBlock"}, {"FolderSub", "FolderItem"}};
  for (auto [cls, super] : cases) {
    SCOPED_TRACE(cls);
    g_destroyed = 0;
    Object o = rt->make(cls);
    EXPECT_EQ(ht::live(*rt, cls), 1);
    EXPECT_EQ(ht::live(*rt, super), 0);
    rt->set(o, "Tag", 41);
    EXPECT_EQ(std::get<int32_t>(rt->get(o, "Tag")), 41);
    EXPECT_NO_THROW(rt->on_event(o, "Touched", [] {}));
    o.reset();
    EXPECT_EQ(g_destroyed, 1);
  }
  // The native part still works: a block of the subclass has its bytes, an item its path.
  Object block = rt->make("BlockSub");
  auto ptr = service<void* (*)(REALmemoryBlock)>(*rt, "memoryBlockGetPtr");
  EXPECT_NE(ptr(reinterpret_cast<REALmemoryBlock>(block.get())), nullptr);
  EXPECT_EQ(std::get<int32_t>(rt->get(block, "Size")), 0);
  Object item = rt->make("FolderSub");
  EXPECT_EQ(rt->path(item), "");
}

}  // namespace
}  // namespace rtest
