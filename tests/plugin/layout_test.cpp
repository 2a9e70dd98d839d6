// Layout of the host records and the class data on this platform, and the plug-in's
// export list. 32-bit numbers are checked at compile time in grabber/layout.cpp.
#include "grabber/class_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstddef>
#include <set>
#include <sstream>
#include <string>

// Compares structure sizes and field offsets with fixed 64-bit numbers, and the symbols the built
// plug-in exports with a single expected name. The two layout tests skip themselves where pointers
// are not 8 bytes wide; the export test has no such condition. Class data goes through a table of
// labelled pins, so a mismatch names its type and field, while the host records are compared
// directly.
struct Pin {
  const char* what;
  size_t actual;
  size_t expected;
};
// The # operator makes the label from the same words that are measured: AT(grabberClassData,
// timer, 24) is reported as "grabberClassData.timer", so text and check cannot drift apart.
#define SIZE(T, n) Pin{"sizeof " #T, sizeof(T), n}
#define AT(T, f, n) Pin{#T "." #f, offsetof(T, f), n}

TEST(Layout, ClassDataOnLP64) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "32-bit layout is checked at compile time";
  const Pin pins[] = {
      SIZE(grabberOutputClassData, 24),
      AT(grabberOutputClassData, grabber, 0),
      AT(grabberOutputClassData, output, 4),
      AT(grabberOutputClassData, lastError, 8),
      AT(grabberOutputClassData, flags, 12),
      AT(grabberOutputClassData, nextOutput, 16),
      SIZE(grabberDeviceClassData, 32),
      AT(grabberDeviceClassData, name, 0),
      AT(grabberDeviceClassData, icon, 8),
      AT(grabberDeviceClassData, flags, 16),
      AT(grabberDeviceClassData, deviceAvailable, 20),
      AT(grabberDeviceClassData, inputs, 24),
      SIZE(grabberDeviceListClassData, 16),
      AT(grabberDeviceListClassData, selected, 4),
      AT(grabberDeviceListClassData, items, 8),
      SIZE(grabberDeviceInputListClassData, 16),
      AT(grabberDeviceInputListClassData, selected, 4),
      AT(grabberDeviceInputListClassData, items, 8),
      SIZE(grabberDeviceInputClassData, 24),
      AT(grabberDeviceInputClassData, icon, 8),
      AT(grabberDeviceInputClassData, flags, 16),
      SIZE(grabberClassData, 112),
      AT(grabberClassData, timer, 24),
      AT(grabberClassData, grabber, 40),
      AT(grabberClassData, lastError, 52),
      AT(grabberClassData, frameRect, 76),
      AT(grabberClassData, frameBuffer, 88),
      AT(grabberClassData, disableDecode, 100),
      AT(grabberClassData, frameCount, 104),
      SIZE(grabberTimerClassData, 4),
  };
  // EXPECT rather than ASSERT lets one run list all mismatches; a field inserted early in a struct
  // usually shifts several offsets after it.
  for (const Pin& p : pins) EXPECT_EQ(p.actual, p.expected) << p.what;
}

TEST(Layout, HostRecordsOnLP64) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "32-bit layout is checked at compile time";
  EXPECT_EQ(sizeof(REALclassDefinition), 200u);
  EXPECT_EQ(sizeof(REALproperty), 80u);
  EXPECT_EQ(sizeof(REALmethodDefinition), 32u);
  EXPECT_EQ(sizeof(REALevent), 16u);
  EXPECT_EQ(sizeof(REALeventInstance), 16u);
  EXPECT_EQ(sizeof(REALstringData), 24u);
  EXPECT_EQ(sizeof(REALstringRecord), 32u);
  EXPECT_EQ(offsetof(REALstringRecord, bytesMinusOne), 8u);
  EXPECT_EQ(offsetof(REALstringRecord, length), 24u);
  EXPECT_EQ(offsetof(REALpictureDescription, height), 24u);
}

TEST(Exports, OnlyTheEntryPoint) {
  // -D reads the dynamic symbol table and --defined-only leaves out imports. With 2>&1 an error
  // message from nm lands in the parsed output instead of getting lost.
  FILE* nm = popen("nm -D --defined-only " CAPVOX_PLUGIN_PATH " 2>&1", "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> symbols;
  char line[512];
  while (fgets(line, sizeof line, nm)) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (fields >> address >> kind >> name) symbols.insert(name);
    else ADD_FAILURE() << "unexpected nm output: " << line;
  }
  // popen succeeds once the shell starts, even if nm cannot be run, so that failure shows up only
  // in this exit status.
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_EQ(symbols, std::set<std::string>{"REALPluginMain"});
}
