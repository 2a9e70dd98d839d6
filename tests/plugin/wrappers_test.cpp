// Host-service wrappers of the static library, bound to the runtime's services.
#include "host/wrappers.h"
#include "core/globals.h"
#include "plugin/entry.h"

#include <capvox/host.h>
#include <capvox/host_testing.h>
#include <platform/testing.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

using capvox::host::Object;
using capvox::host::Options;
using capvox::host::Runtime;
namespace pt = capvox::platform::testing;
namespace ht = capvox::host::testing;

namespace {

class Host : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> removed = {}) {
    Options options;
    options.removed_services = std::move(removed);
    pt::reset();  // a fresh platform with its call log on
    rt = std::make_unique<Runtime>(options);
    ASSERT_TRUE(ht::load_entry(*rt, REALPluginMain)) << rt->error();
  }
  void TearDown() override {
    if (rt) {
      EXPECT_EQ(ht::live_total(*rt), 0);
    }
    rt.reset();
    EXPECT_EQ(pt::live("handle"), 0);
    EXPECT_EQ(pt::live("gworld"), gGworld ? 1 : 0);  // the shared GWorld lives for the process
  }
  std::unique_ptr<Runtime> rt;
};

TEST_F(Host, FoundServiceIsAskedOnce) {
  Start();
  Object obj = rt->make("CapvoxOutputKTZ");
  const int32_t refs = ht::ref_count(*rt, obj);
  REALLockObject(obj.get());
  REALLockObject(obj.get());
  EXPECT_EQ(ht::ref_count(*rt, obj), refs + 2);
  REALUnlockObject(obj.get());
  REALUnlockObject(obj.get());
  EXPECT_EQ(ht::ref_count(*rt, obj), refs);
  EXPECT_EQ(ht::lookups(*rt, "REALLockObject"), 1);
  EXPECT_EQ(ht::lookups(*rt, "REALUnlockObject"), 1);
}

// The wrapper rounds the size in the caller's definition before handing it to the host, so both
// the structure passed in and the one the host reports are checked. A declared 16 stays 16, 20
// becomes 32 and 33 becomes 48, while 0 stays 0 and gets no block of its own.
TEST_F(Host, RegistrationRoundsDataSizesUpTo16) {
  Start();
  struct Case {
    uintptr_t declared, registered;
    REALclassDefinition definition;
  };
  // The host keeps the definitions for the life of the process.
  static Case cases[] = {{0, 0, {}}, {1, 16, {}}, {8, 16, {}}, {12, 16, {}}, {16, 16, {}}, {20, 32, {}}, {33, 48, {}}};
  const char* names[] = {"Size0", "Size1", "Size8", "Size12", "Size16", "Size20", "Size33"};
  for (size_t i = 0; i < std::size(cases); i++) {
    // A reference, because the host goes on using this very structure; a copy on the stack would
    // be gone after the loop round.
    REALclassDefinition& d = cases[i].definition;
    d.version = kREALClassDefinitionVersion;
    d.name = names[i];
    d.dataSize = cases[i].declared;
    MyREALRegisterClass(&d);
    EXPECT_EQ(d.dataSize, cases[i].registered) << names[i];
    ASSERT_NE(rt->definition(names[i]), nullptr) << names[i];
    EXPECT_EQ(rt->definition(names[i])->dataSize, cases[i].registered) << names[i];
  }
}

TEST_F(Host, BooleanServicesAnswerTheirByte) {
  Start();
  Object timer = rt->make("_CapvoxTimerKTZ");
  // The second call names a property the timer does not have, so both answers of the service pass
  // through the wrapper.
  EXPECT_TRUE(REALSetPropValue(timer.get(), "period", 50));
  EXPECT_EQ(std::get<int32_t>(rt->get(timer, "period")), 50);
  EXPECT_FALSE(REALSetPropValue(timer.get(), "NoSuchProperty", 1));
}

// A host whose "REALGetPropValueBool" stores and answers bytes the test chooses.
uint8_t gStored = 0, gAnswer = 0;
// Writes the byte even when it answers 0. That lets the last case below tell a wrapper that checks
// the answer first from one that hands on whatever was stored.
uint8_t StoreByte(REALobject, const char*, uint8_t* out) {
  *out = gStored;
  return gAnswer;
}
// Replaces a single service and passes all other names to the running host, which the plug-in
// still needs.
void* StoringResolver(const char* name) {
  if (strcmp(name, "REALGetPropValueBool") == 0) return reinterpret_cast<void*>(&StoreByte);
  return Runtime::current()->resolve(name);
}

TEST_F(Host, BooleanPropertyBytesAreZeroOrNot) {
  Start();
  // Has to come before the first use of the wrapper, since a service once found is not looked up
  // again.
  gResolver = &StoringResolver;  // nothing has bound the service yet
  // A non-zero answer means success and a non-zero stored byte means true: 0x80 answered with 2
  // gives success and a bool whose byte is exactly 1. With the answer 0 the stored 0xFF must not
  // reach the caller.
  struct Case {
    uint8_t stored, answer;
    bool ok;
    uint8_t value;  // the bool's byte afterwards; 0xAA: left alone
  } cases[] = {{0xFF, 1, true, 1}, {0x80, 2, true, 1}, {0, 1, true, 0}, {0xFF, 0, false, 0xAA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.stored) << " answered " << int(c.answer));
    gStored = c.stored;
    gAnswer = c.answer;
    bool value;
    // The byte is set and read back with memset and memcpy because 0xAA is not a valid bool, and
    // reading it as one would be undefined behaviour.
    memset(&value, 0xAA, 1);
    EXPECT_EQ(REALGetPropValue(nullptr, "HasAlphaChannel", &value), c.ok);
    uint8_t byte;
    memcpy(&byte, &value, 1);
    EXPECT_EQ(byte, c.value);
  }
}

// A host without the service: the wrapper answers its neutral value, and every call
// asks the resolver again.
struct Missing {
  // Used three ways: as the service removed from the host, as the name whose look-ups are counted
  // and as the suffix of the test name.
  const char* service;
  std::function<void(Runtime&)> call;  // calls the wrapper once and checks the answer
};
// Shows the service name in test output in place of the raw bytes of the struct and its
// std::function.
void PrintTo(const Missing& p, std::ostream* os) { *os << p.service; }


class MissingService : public Host, public ::testing::WithParamInterface<Missing> {};

TEST_P(MissingService, AnswersNeutralAndAsksAgain) {
  Start({GetParam().service});
  const int before = ht::lookups(*rt, GetParam().service);
  GetParam().call(*rt);
  EXPECT_EQ(ht::lookups(*rt, GetParam().service), before + 1);
  GetParam().call(*rt);
  EXPECT_EQ(ht::lookups(*rt, GetParam().service), before + 2);
}

uint8_t gSpec[128];  // an FSSpec's worth of bytes; never touched when the service is missing
FSSpec* Spec() { return reinterpret_cast<FSSpec*>(gSpec); }

const Missing kMissing[] = {
    {"PluginRegisterClass",
     [](Runtime& rt) {
       // The plug-in's own registrations went through the same missing service during Start, so no
       // class is known.
       EXPECT_TRUE(rt.class_names().empty());
       REALclassDefinition d{};
       REALRegisterClass(&d);
     }},
    {"PluginNewInstance", [](Runtime&) { EXPECT_EQ(REALnewInstance("CapvoxOutputKTZ"), nullptr); }},
    {"REALLockObject",
     [](Runtime& rt) {
       Object o = rt.make("CapvoxOutputKTZ");
       REALLockObject(o.get());
       EXPECT_EQ(ht::ref_count(rt, o), 1);
     }},
    {"REALUnlockObject",
     [](Runtime& rt) {
       Object o = rt.make("CapvoxOutputKTZ");
       Object extra = o;
       REALUnlockObject(o.get());
       EXPECT_EQ(ht::ref_count(rt, o), 2);
     }},
    {"REALLockString",
     [](Runtime& rt) {
       Object s = rt.string("x");
       REALLockString(s.str());
       EXPECT_EQ(ht::ref_count(rt, s), 1);
     }},
    {"REALUnlockString",
     [](Runtime& rt) {
       Object s = rt.string("x");
       Object extra = s;
       REALUnlockString(s.str());
       EXPECT_EQ(ht::ref_count(rt, s), 2);
     }},
    {"GetEventInstance",
     [](Runtime& rt) {
       Object o = rt.make("CapvoxKTZ");
       REALevent event{"NewFrame", 1};
       EXPECT_EQ(REALGetEventInstance(reinterpret_cast<REALcontrolInstance>(o.get()), &event), nullptr);
     }},
    {"REALSetPropValueInt",
     [](Runtime& rt) {
       Object timer = rt.make("_CapvoxTimerKTZ");
       EXPECT_FALSE(REALSetPropValue(timer.get(), "period", 50));
     }},
    {"REALGetPropValueBool",
     [](Runtime& rt) {
       Object pic = rt.picture(2, 2);
       bool value = true;
       EXPECT_FALSE(REALGetPropValue(pic.get(), "HasAlphaChannel", &value));
       EXPECT_TRUE(value);
     }},
    {"REALLoadGlobalMethod",
     [](Runtime&) { EXPECT_EQ(REALLoadFrameworkMethod("LenB( s as string ) as integer"), nullptr); }},
    {"pluginObjectType", [](Runtime&) { EXPECT_EQ(REALGetClassRef("Picture"), 0u); }},
    {"REALBuildString", [](Runtime&) { EXPECT_EQ(originalREALBuildString("abc", 3), nullptr); }},
    {"REALGetStringEncoding",
     [](Runtime& rt) { EXPECT_EQ(REALGetStringEncoding(rt.string("x", kREALEncodingUTF8).str()), 0u); }},
    {"REALSetStringEncoding",
     [](Runtime& rt) {
       Object s = rt.string("x", kREALEncodingUTF8);
       REALSetStringEncoding(s.str(), kREALEncodingASCII);
       EXPECT_EQ(rt.encoding(s), kREALEncodingUTF8);
     }},
    {"REALConvertString",
     [](Runtime& rt) { EXPECT_EQ(REALConvertString(rt.string("x").str(), kREALEncodingMacRoman), nullptr); }},
    {"newPicture", [](Runtime&) { EXPECT_EQ(REALNewPicture(4, 4, 32), nullptr); }},
    {"REALLockPictureDescription",
     [](Runtime& rt) {
       Object pic = rt.picture(2, 2);
       REALpictureDescription d{};
       EXPECT_FALSE(REALLockPictureDescription(pic.picture(), &d, kREALPictureDescriptionBitmapContext));
       EXPECT_EQ(ht::picture_counts(rt, pic).lock_count, 0);
     }},
    {"unlockPictureDescription",
     [](Runtime& rt) {
       Object pic = rt.picture(2, 2);
       REALUnlockPictureDescription(pic.picture());
       EXPECT_EQ(ht::picture_counts(rt, pic).lock_count, 0);
     }},
    {"REALPictureClearCache",
     [](Runtime& rt) {
       Object pic = rt.picture(2, 2);
       REALPictureClearCache(pic.picture());
       EXPECT_EQ(ht::picture_counts(rt, pic).clear_cache_count, 0);
     }},
    {"REALFSSpecFromFolderItem",
     [](Runtime& rt) {
       Object item = rt.folder_item("/tmp");
       EXPECT_FALSE(REALFSSpecFromFolderItem(Spec(), reinterpret_cast<REALfolderItem>(item.get())));
     }},
    {"FolderItemFromFSSpec", [](Runtime&) { EXPECT_EQ(REALFolderItemFromFSSpec(Spec()), nullptr); }},
    {"newMemoryBlock", [](Runtime&) { EXPECT_EQ(REALNewMemoryBlock(16), nullptr); }},
    {"memoryBlockGetPtr",
     [](Runtime& rt) {
       Object block = rt.memory_block(16);
       EXPECT_EQ(REALMemoryBlockGetPtr(reinterpret_cast<REALmemoryBlock>(block.get())), nullptr);
     }},
    {"REALenterMovies",
     [](Runtime&) {
       pt::clear_calls();
       EXPECT_EQ(REALenterMovies(), 0);
       EXPECT_EQ(pt::count_calls("EnterMovies"), 0);
     }},
    {"REALSetMovieMovie", [](Runtime&) { REALSetMovieMovie(nullptr, nullptr); }},
};

INSTANTIATE_TEST_SUITE_P(Wrappers, MissingService, ::testing::ValuesIn(kMissing),
                         [](const auto& p) { return std::string(p.param.service); });

// Hosts without "PluginGetStringData": the bytes are copied out through
// "StringGetCString" and the "LenB" global method.
class StringDataFallback : public Host {
 protected:
  // Starts the host here, so tests of this fixture must not call Start again. The disposing
  // service is removed too, which leaves the library to free the buffers it allocated itself.
  void SetUp() override { Start({"PluginGetStringData", "PluginDisposeStringData"}); }

  // Fills the record and checks the four zero bytes after the data.
  std::string Get(const Object& str, uint32_t encoding, bool* ok, uint32_t* gotEncoding = nullptr) {
    // On failure returns an empty string and disposes of nothing, as there is no buffer to give
    // back. An empty string is also a valid result, so callers have to look at *ok.
    REALstringData data{};
    *ok = REALGetStringData(str.str(), encoding, &data);
    if (!*ok) return {};
    const char* bytes = static_cast<const char*>(data.data);
    EXPECT_EQ(memcmp(bytes + data.length, "\0\0\0\0", 4), 0);
    if (gotEncoding) *gotEncoding = uint32_t(data.encoding);
    // Copied with an explicit length before the buffer is disposed of, so that zero bytes inside
    // the data survive, as in the three bytes 8E 00 7A.
    std::string out(bytes, data.length);
    REALDisposeStringData(&data);
    return out;
  }
};

TEST_F(StringDataFallback, CopiesOrConvertsTheBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t stringEncoding;
    uint32_t asked;
    std::string expected;
  } cases[] = {
      {"raw keeps the bytes", "Gr\xC3\xBC\xC3\x9F" "e", kREALEncodingUTF8, kREALEncodingRaw, "Gr\xC3\xBC\xC3\x9F" "e"},
      {"raw of Mac Roman", std::string("\x8E\x00z", 3), kREALEncodingMacRoman, kREALEncodingRaw, std::string("\x8E\x00z", 3)},
      {"same encoding", "Gr\xC3\xBC\xC3\x9F" "e", kREALEncodingUTF8, kREALEncodingUTF8, "Gr\xC3\xBC\xC3\x9F" "e"},
      {"converted", "Gr\xC3\xBC\xC3\x9F" "e", kREALEncodingUTF8, kREALEncodingMacRoman, "Gr\x9F\xA7" "e"},
      {"empty", "", kREALEncodingUTF8, kREALEncodingMacRoman, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Object str = rt->string(c.bytes, c.stringEncoding);
    const int64_t strings = ht::live(*rt, "String");
    bool ok = false;
    uint32_t encoding = 0;
    EXPECT_EQ(Get(str, c.asked, &ok, &encoding), c.expected);
    EXPECT_TRUE(ok);
    EXPECT_EQ(encoding, c.asked);
    EXPECT_EQ(ht::live(*rt, "String"), strings);  // a converted string is dropped
    EXPECT_EQ(ht::ref_count(*rt, str), 1);
  }
}

// The record is filled with recognisable values first, so any write on the failing path shows. It
// must not be disposed of afterwards, since 0x1234 is not a real buffer.
TEST_F(StringDataFallback, FailuresLeaveTheRecordAlone) {
  REALstringData data{reinterpret_cast<void*>(0x1234), 99, 7};
  EXPECT_FALSE(REALGetStringData(nullptr, kREALEncodingUTF8, &data));
  EXPECT_EQ(data.data, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(data.length, 99u);
  EXPECT_EQ(data.encoding, 7u);
}

class StringDataWithoutConversion : public Host {};

// A UTF-8 string asked for as Mac Roman needs the missing service and fails, leaving the record
// empty. The same string asked for as UTF-8 is copied without it, so the absence of conversion
// must not block the plain path.
TEST_F(StringDataWithoutConversion, FailsOnlyWhereConversionIsNeeded) {
  Start({"PluginGetStringData", "PluginDisposeStringData", "REALConvertString"});
  Object str = rt->string("abc", kREALEncodingUTF8);
  REALstringData data{};
  EXPECT_FALSE(REALGetStringData(str.str(), kREALEncodingMacRoman, &data));
  EXPECT_EQ(data.data, nullptr);
  ASSERT_TRUE(REALGetStringData(str.str(), kREALEncodingUTF8, &data));
  EXPECT_EQ(std::string(static_cast<const char*>(data.data), data.length), "abc");
  REALDisposeStringData(&data);
}

TEST_F(Host, StringDataWithNeitherServiceAlwaysFails) {
  Start({"PluginGetStringData", "REALLoadGlobalMethod"});
  Object str = rt->string("abc");
  REALstringData data{};
  EXPECT_FALSE(REALGetStringData(str.str(), kREALEncodingRaw, &data));
  EXPECT_FALSE(REALGetStringData(str.str(), kREALEncodingUTF8, &data));
  EXPECT_EQ(data.data, nullptr);
  EXPECT_EQ(ht::lookups(*rt, "REALLoadGlobalMethod"), 2);  // the LenB routine is asked for again
}

TEST_F(Host, StringDataFromTheHostWhenOffered) {
  Start();
  Object str = rt->string("Gr\xC3\xBC\xC3\x9F" "e", kREALEncodingUTF8);
  REALstringData data{};
  ASSERT_TRUE(REALGetStringData(str.str(), kREALEncodingMacRoman, &data));
  EXPECT_EQ(std::string(static_cast<const char*>(data.data), data.length), "Gr\x9F\xA7" "e");
  REALDisposeStringData(&data);
  EXPECT_EQ(ht::lookups(*rt, "StringGetCString"), 0);
  EXPECT_EQ(ht::lookups(*rt, "PluginDisposeStringData"), 1);
}

}  // namespace
