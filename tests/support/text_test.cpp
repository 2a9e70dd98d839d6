// Text helpers of the static library against the runtime's strings.
#include "support/text.h"

#include "core/globals.h"
#include "plugin/entry.h"

#include <capvox/host.h>
#include <capvox/host_testing.h>
#include <platform/testing.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

using capvox::host::Object;
using capvox::host::Options;
using capvox::host::Runtime;
namespace pt = capvox::platform::testing;
namespace ht = capvox::host::testing;
using capvox::support::testing::allocations;

namespace {

// Seven bytes for five characters. The literal is split before the e because that letter is a hex
// digit and would be read as part of the escape before it.
const std::string kUtf8 = "Gr\xC3\xBC\xC3\x9F" "e";   // Grüße
const std::string kMacRoman = "Gr\x9F\xA7" "e";

class Text : public ::testing::Test {
 protected:
  void Start(std::optional<double> version = 2013.0, std::vector<std::string> removed = {}) {
    Options options;
    options.version = version;
    options.removed_services = std::move(removed);
    pt::reset();  // a fresh platform with its call log on
    rt = std::make_unique<Runtime>(options);
    ASSERT_TRUE(ht::load_entry(*rt, REALPluginMain)) << rt->error();
  }
  void SetUp() override { allocations = {}; }
  void TearDown() override {
    EXPECT_EQ(allocations.live, 0);
    if (rt) {
      EXPECT_EQ(ht::live_total(*rt), 0);
    }
    rt.reset();
    EXPECT_EQ(pt::live("handle"), 0);
    EXPECT_EQ(pt::live("gworld"), gGworld ? 1 : 0);  // the shared GWorld lives for the process
  }
  Object Adopt(REALstring s) { return Object::adopt(reinterpret_cast<REALobject>(s)); }

  std::unique_ptr<Runtime> rt;
};

// UTF-32 goes to the host as UTF-16 through a fixed buffer below 800 bytes and a
// heap block from 800 on: characters beyond U+FFFF as surrogate pairs, units that are
// no character as U+FFFD; trailing bytes short of a unit are ignored.
TEST_F(Text, Utf32ThroughBufferOrBlock) {
  Start();
  enum Pattern { kPlain, kMixed, kAllAstral };
  struct Case {
    int32_t bytes;
    Pattern pattern;
    bool block;
  } cases[] = {{7, kMixed, false},      {799, kPlain, false},  {799, kMixed, false}, {796, kAllAstral, false},
               {800, kPlain, true},     {800, kMixed, true},   {4000, kAllAstral, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, pattern " << c.pattern);
    std::vector<uint32_t> in(size_t(c.bytes) / 4 + 1, 0x41424344);  // junk past the units
    std::string expected;
    size_t units = 0;
    for (size_t i = 0; i < size_t(c.bytes) / 4; i++) {
      const char letter = char('a' + i % 26);
      if (c.pattern == kAllAstral || (c.pattern == kMixed && i == 0)) {
        in[i] = 0x1F600;
        expected += "\xF0\x9F\x98\x80";
        units += 2;
      } else if (c.pattern == kMixed && (i == 1 || i == 2)) {
        in[i] = i == 1 ? 0xD800 : 0x110041;  // a lone surrogate, beyond U+10FFFF
        expected += "\xEF\xBF\xBD";
        units += 1;
      } else {
        in[i] = uint32_t(letter);
        expected += letter;
        units += 1;
      }
    }
    allocations = {};
    Object s = Adopt(REALBuildUnicodeString(in.data(), c.bytes, kREALEncodingUTF32));
    ASSERT_TRUE(s);
    EXPECT_EQ(rt->bytes(s), expected);
    EXPECT_EQ(rt->encoding(s), kREALEncodingUTF8);
    EXPECT_EQ(allocations.count, c.block ? 1 : 0);
    if (c.block) {
      EXPECT_EQ(allocations.last_size, int64_t(2 * units + 4));  // 404 for 200 plain characters
    }
    EXPECT_EQ(allocations.live, 0);
    EXPECT_EQ(ht::live(*rt, "String"), 1);  // the UTF-16 intermediate is dropped
  }
}

// A host that builds or converts nothing: every builder answers nil and nothing it
// made on the way (intermediate strings, heap blocks) stays live.
struct Lacking {
  const char* name;
  const char* service;
  bool plainStringsBuilt;  // encodings that need no conversion still work
};
// GoogleTest finds this by argument type and prints the name in place of the struct's raw bytes.
void PrintTo(const Lacking& p, std::ostream* os) { *os << p.name; }

class HostLacking : public Text, public ::testing::WithParamInterface<Lacking> {};

TEST_P(HostLacking, BuildersAnswerNilAndLeaveNothing) {
  Start(2013.0, {GetParam().service});
  const std::vector<uint32_t> utf32(250, 'x');  // 1000 bytes: the heap-block path
  const char16_t utf16[] = u"ab";
  EXPECT_EQ(REALBuildUnicodeString(utf32.data(), 8, kREALEncodingUTF32), nullptr);
  EXPECT_EQ(REALBuildUnicodeString(utf32.data(), 1000, kREALEncodingUTF32), nullptr);
  EXPECT_EQ(REALBuildUnicodeString(utf16, 4, kREALEncodingUTF16), nullptr);
  EXPECT_EQ(ht::live(*rt, "String"), 0);
  EXPECT_EQ(allocations.live, 0);

  Object plain = Adopt(REALBuildUnicodeString("abc", 3, kREALEncodingMacRoman));
  Object code = Adopt(REALBuildOSTypeString(0x76696465));
  EXPECT_EQ(bool(plain), GetParam().plainStringsBuilt);
  EXPECT_EQ(bool(code), GetParam().plainStringsBuilt);
}

INSTANTIATE_TEST_SUITE_P(Text, HostLacking,
                         ::testing::Values(Lacking{"NoBuild", "REALBuildString", false},
                                           Lacking{"NoConversion", "REALConvertString", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Text, BuildKeepsOrConvertsBytes) {
  Start();
  const std::string raw("\x00\x8E\xFFz", 4);
  const char16_t utf16[] = u"h\u00e9";
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t encoding;
    std::string expectedBytes;
    uint32_t expectedEncoding;
  } cases[] = {
      {"raw", raw, kREALEncodingRaw, raw, kREALEncodingRaw},
      {"Mac Roman", kMacRoman, kREALEncodingMacRoman, kMacRoman, kREALEncodingMacRoman},
      {"ASCII", "abc", kREALEncodingASCII, "abc", kREALEncodingASCII},
      {"UTF-16", std::string(reinterpret_cast<const char*>(utf16), 4), kREALEncodingUTF16, "h\xC3\xA9",
       kREALEncodingUTF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Object s = Adopt(REALBuildUnicodeString(c.bytes.data(), int32_t(c.bytes.size()), c.encoding));
    ASSERT_TRUE(s);
    EXPECT_EQ(rt->bytes(s), c.expectedBytes);
    EXPECT_EQ(rt->encoding(s), c.expectedEncoding);
    EXPECT_EQ(ht::live(*rt, "String"), 1);
  }
  EXPECT_EQ(REALBuildUnicodeString("abc", 0, kREALEncodingRaw), nullptr);
  EXPECT_EQ(REALBuildUnicodeString("abc", -1, kREALEncodingUTF32), nullptr);
  EXPECT_EQ(REALBuildUnicodeString(nullptr, 3, kREALEncodingUTF8), nullptr);
}

TEST_F(Text, RawStringsRoundTripAndReadAsMacRoman) {
  Start();
  const std::string raw("\x00\x8E\xFFz", 4);
  Object s = Adopt(REALBuildUnicodeString(raw.data(), 4, kREALEncodingRaw));
  {
    rbData data(s.str());
    ASSERT_EQ(data.length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.bytes), data.length), raw);
  }
  {
    rbText text(s.str());
    ASSERT_EQ(text.LengthMacRoman(), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.GetMacRoman()), 4), raw);
  }
  EXPECT_EQ(ht::ref_count(*rt, s), 1);
  EXPECT_EQ(ht::live(*rt, "String"), 1);
}

TEST_F(Text, FourCharCodesBothWays) {
  Start();
  struct Case {
    uint32_t code;
    std::string bytes;
    uint32_t encoding;
  } cases[] = {
      {0x76696465, "vide", kREALEncodingASCII},
      {0x736F756E, "soun", kREALEncodingASCII},
      {0x8E636D72, "\x8E" "cmr", kREALEncodingMacRoman},
      {0x61626380, "abc\x80", kREALEncodingMacRoman},
      {0x00002020, std::string("\0\0  ", 4), kREALEncodingASCII},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Object s = Adopt(REALBuildOSTypeString(c.code));
    ASSERT_TRUE(s);
    EXPECT_EQ(rt->bytes(s), c.bytes);
    EXPECT_EQ(rt->encoding(s), c.encoding);
    EXPECT_EQ(REALstringToOSType(s.str()), c.code);
  }

  struct Back {
    std::string text;
    uint32_t code;
  } back[] = {
      {"ab", 0x61622020}, {"abcde", 0x61626364}, {"", 0x20202020}, {"\xC3\xA9t", 0x8E742020},
  };
  for (const Back& b : back) {
    SCOPED_TRACE(b.text);
    EXPECT_EQ(REALstringToOSType(rt->string(b.text).str()), b.code);
  }
  EXPECT_EQ(REALstringToOSType(nullptr), 0x20202020u);
  EXPECT_EQ(ht::live(*rt, "String"), 0);
}

TEST_F(Text, PutSystemStringCutsAt255) {
  Start();
  unsigned char buffer[300];
  memset(buffer, 0xAA, sizeof buffer);
  PutSystemString(buffer, rt->string(std::string(300, 'x')).str());
  EXPECT_EQ(buffer[0], 255);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), 255), std::string(255, 'x'));
  EXPECT_EQ(buffer[256], 0xAA);

  memset(buffer, 0xAA, sizeof buffer);
  PutSystemString(buffer, rt->string(kUtf8).str());
  EXPECT_EQ(buffer[0], 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), 5), kMacRoman);
  EXPECT_EQ(buffer[6], 0xAA);

  memset(buffer, 0xAA, sizeof buffer);
  PutSystemString(buffer, nullptr);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0xAA);
  EXPECT_EQ(ht::live(*rt, "String"), 0);
}

TEST_F(Text, EmptyViews) {
  Start();
  rbText nilText(nullptr);
  EXPECT_EQ(nilText.LengthMacRoman(), 0);
  // The text view of nil points at a terminating zero and not at null, so it can be read as a C
  // string. The data view below does answer null.
  ASSERT_NE(nilText.GetMacRoman(), nullptr);
  EXPECT_EQ(nilText.GetMacRoman()[0], 0);
  rbData nilData(nullptr);
  EXPECT_EQ(nilData.bytes, nullptr);
  EXPECT_EQ(nilData.length, 0u);

  // Empty bytes without a declared encoding make no source string at all.
  Object empty = rt->string("", kREALEncodingRaw);
  rbText text(empty.str());
  EXPECT_EQ(text.sourceString, nullptr);
  EXPECT_EQ(text.LengthMacRoman(), 0);
}

// A host whose "PluginGetStringData" answers true with a record the test chooses.
REALstringData gHanded;
// Counts of records handed out and taken back; the test sets both to zero for each case.
int gGets = 0, gDisposes = 0;
// Ignores the string and the encoding asked for, and reports success even when the record has no
// bytes.
uint8_t HandOut(REALstring, uint32_t, REALstringData* out) {
  gGets++;
  *out = gHanded;
  return 1;
}
void TakeBack(REALstringData*) { gDisposes++; }
// Replaces just the two string-data services and leaves every other name to the running host,
// which the strings in the test still need.
void* HandingResolver(const char* name) {
  if (strcmp(name, "PluginGetStringData") == 0) return reinterpret_cast<void*>(&HandOut);
  if (strcmp(name, "PluginDisposeStringData") == 0) return reinterpret_cast<void*>(&TakeBack);
  return Runtime::current()->resolve(name);
}

TEST_F(Text, ViewsOfRecordsWithoutUsableBytes) {
  Start();
  // The replacement has to be in place before the first view is made, because a service that is
  // already bound would not be looked up again.
  gResolver = &HandingResolver;  // nothing has bound the string-data services yet
  Object str = rt->string("abc");
  // Either record must read as empty. A count of 2^31 is one more than a signed 32-bit length can
  // hold, and believing it would read far past the three letters.
  struct Case {
    const char* what;
    REALstringData record;
  } cases[] = {
      {"no bytes", {nullptr, 5, 0}},
      {"a count beyond 31 bits", {"abc", uintptr_t(1) << 31, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gHanded = c.record;
    gGets = gDisposes = 0;
    {
      rbText text(str.str());
      EXPECT_EQ(text.LengthMacRoman(), 0);
      EXPECT_EQ(text.GetMacRoman()[0], 0);
      EXPECT_EQ(text.LengthMacRoman(), 0);
      EXPECT_EQ(gGets, 1);  // converted once, not again on every request
    }
    // Leaving the scope destroyed the view, which must give the record back once although it found
    // nothing usable in it.
    EXPECT_EQ(gDisposes, 1);
  }
  gHanded = {nullptr, 5, kREALEncodingRaw};
  rbData data(str.str());
  EXPECT_EQ(data.bytes, nullptr);
  // The record claims five bytes at a null address; a length of zero keeps a loop over the data
  // from touching them.
  EXPECT_EQ(data.length, 0u);
}

// Host versions choose how the bytes are reached: string data from 2013 (raw) and
// 2012 (Mac Roman) on, the host's string record and conversion before that.
struct Version {
  const char* name;
  std::optional<double> version;
  std::vector<std::string> removed;  // services these paths must not need
};
void PrintTo(const Version& p, std::ostream* os) { *os << p.name; }


// Runs the same reads under each host version, with the services that version's path must not need
// taken away, so that using the wrong path fails.
class Versions : public Text, public ::testing::WithParamInterface<Version> {};

TEST_P(Versions, ReadTheSameText) {
  Start(GetParam().version, GetParam().removed);
  Object utf8 = rt->string(kUtf8);
  Object raw = rt->string(kMacRoman, kREALEncodingRaw);

  unsigned char buffer[256];
  PutSystemString(buffer, utf8.str());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), buffer[0]), kMacRoman);
  PutSystemString(buffer, raw.str());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), buffer[0]), kMacRoman);
  {
    rbData data(utf8.str());
    ASSERT_NE(data.bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.bytes), data.length), kUtf8);
    EXPECT_EQ(data.ownsStringData, GetParam().version.value_or(0) >= 2013.0);
  }
  EXPECT_EQ(REALstringToOSType(utf8.str()), 0x47729FA7u);
  EXPECT_EQ(ht::ref_count(*rt, utf8), 1);
  EXPECT_EQ(ht::ref_count(*rt, raw), 1);
  EXPECT_EQ(ht::live(*rt, "String"), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Versions,
    ::testing::Values(Version{"NoVersion", std::nullopt, {"PluginGetStringData", "REALLoadGlobalMethod"}},
                      Version{"V2011", 2011.0, {"PluginGetStringData", "REALLoadGlobalMethod"}},
                      Version{"V2012", 2012.0, {"REALConvertString"}},
                      Version{"V2013", 2013.0, {"REALConvertString"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Memory, AllocateClearMemoryLimits) {
  // Squeezed into 32 bits, 2^32 would become 0 and 2^32 + 16 would become 16, and both would look
  // like small valid requests. The range must be checked on the full 64-bit value.
  for (int64_t size : {int64_t(-1), int64_t(1) << 31, int64_t(1) << 32, (int64_t(1) << 32) + 16})
    EXPECT_EQ(AllocateClearMemory(size), nullptr) << size;

  auto* block = static_cast<uint8_t*>(AllocateClearMemory(64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(block[i], 0);
  memset(block, 0xFF, 64);
  // Sixteen bytes from offset 8 are offsets 8 to 23; the bytes at 7 and 24 must keep their 0xFF.
  ClearMemory(block + 8, 16);
  EXPECT_EQ(block[7], 0xFF);
  EXPECT_EQ(block[8], 0);
  EXPECT_EQ(block[23], 0);
  EXPECT_EQ(block[24], 0xFF);
  FreeMemoryNow(block);
  // Freeing null is allowed and must not count as a release, or the live count would drop below
  // zero.
  FreeMemoryNow(nullptr);
  EXPECT_EQ(allocations.live, 0);
}

}  // namespace
