// Strings: encodings converted for real, the old hosts' string record, the string
// data services and the global LenB routine.
#include "runtime/support.h"

#include <cstring>
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace rtest {
namespace {

using Strings = Host;

// Both constants hold the same six characters. Mac Roman uses one byte for each, 6 in all; UTF-8
// uses two for each of the first five and three for the euro sign, 13 in all.
const std::string kMacRoman = "\x8a\x9a\x9f\xa7\x8e\xdb";  // äöüßé€
const std::string kUtf8 = "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9\xe2\x82\xac";

// The code units are copied as they lie in memory, in the machine's byte order and with no byte
// order mark. u"Aé" becomes 4 bytes. Using size() and not a terminator keeps embedded zeros.
std::string utf16(std::u16string s) { return {reinterpret_cast<const char*>(s.data()), s.size() * 2}; }
std::string utf32(std::u32string s) { return {reinterpret_cast<const char*>(s.data()), s.size() * 4}; }

TEST_F(Strings, ConvertsBetweenEncodings) {
  load();
  auto convert = service<REALstring (*)(REALstring, uint32_t)>(*rt, "REALConvertString");
  struct Case {
    const char* label;
    std::string from_bytes;
    uint32_t from;
    uint32_t to;
    std::optional<std::string> expect;  // nullopt: no conversion possible
  };
  const Case cases[] = {
      {"Mac Roman high bytes to UTF-8", kMacRoman, kREALEncodingMacRoman, kREALEncodingUTF8, kUtf8},
      {"UTF-8 to Mac Roman", kUtf8, kREALEncodingUTF8, kREALEncodingMacRoman, kMacRoman},
      {"UTF-8 to UTF-16", "A\xc3\xa9", kREALEncodingUTF8, kREALEncodingUTF16, utf16(u"A\u00e9")},
      {"UTF-16 to UTF-8", utf16(u"\u20acx"), kREALEncodingUTF16, kREALEncodingUTF8, "\xe2\x82\xacx"},
      {"UTF-8 to UTF-32", "\xf0\x9f\x98\x80!", kREALEncodingUTF8, kREALEncodingUTF32, utf32(U"\U0001F600!")},
      {"UTF-32 to Mac Roman", utf32(U"\u00e9"), kREALEncodingUTF32, kREALEncodingMacRoman, "\x8e"},
      {"ASCII to UTF-16", "ok", kREALEncodingASCII, kREALEncodingUTF16, utf16(u"ok")},
      {"non-ASCII to ASCII", kUtf8, kREALEncodingUTF8, kREALEncodingASCII, std::nullopt},
      {"emoji to Mac Roman", "\xf0\x9f\x98\x80", kREALEncodingUTF8, kREALEncodingMacRoman, std::nullopt},
      {"invalid UTF-8", "\xc3", kREALEncodingUTF8, kREALEncodingUTF16, std::nullopt},
      {"raw bytes to UTF-8, as they are", "\xff\xfe", kREALEncodingRaw, kREALEncodingUTF8, "\xff\xfe"},
      {"UTF-8 to raw bytes", kUtf8, kREALEncodingUTF8, kREALEncodingRaw, kUtf8},
      {"unknown encoding number", "x", 0x7777, kREALEncodingUTF8, std::nullopt},
      {"to an unknown encoding number", "x", kREALEncodingUTF8, 0x7777, std::nullopt},
      {"embedded zero bytes", std::string("a\0b", 3), kREALEncodingUTF8, kREALEncodingUTF16, utf16(std::u16string(u"a\0b", 3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Object src = rt->string(c.from_bytes, c.from);
    Object out = Object::adopt(reinterpret_cast<REALobject>(convert(src.str(), c.to)));
    if (!c.expect) {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(rt->bytes(out), *c.expect);
    EXPECT_EQ(rt->encoding(out), c.to);
    EXPECT_EQ(ht::ref_count(*rt, out), 1);  // the caller's own
    EXPECT_EQ(rt->bytes(src), c.from_bytes);  // the source is untouched
  }
  EXPECT_EQ(convert(nullptr, kREALEncodingUTF8), nullptr);
}

TEST_F(Strings, OldHostRecordIsWhatAStringPointsTo) {
  load();
  auto build = service<REALstring (*)(const void*, int32_t)>(*rt, "REALBuildString");
  const char bytes[] = {'a', 0, '\x8e', 'z'};
  Object s = Object::adopt(reinterpret_cast<REALobject>(build(bytes, 4)));
  ASSERT_TRUE(s);
  auto* rec = reinterpret_cast<const REALstringRecord*>(s.get());
  EXPECT_EQ(rec->referenceCount, 1u);
  EXPECT_EQ(rec->length, 4u);
  EXPECT_EQ(std::memcmp(rec->bytesMinusOne + 1, bytes, 4), 0);
  EXPECT_EQ(rec->bytesMinusOne[5], '\0');  // kept NUL-terminated
  EXPECT_EQ(rt->encoding(s), kREALEncodingRaw);

  service<void (*)(REALstring)>(*rt, "REALLockString")(s.str());
  EXPECT_EQ(rec->referenceCount, 2u);
  service<void (*)(REALstring)>(*rt, "REALUnlockString")(s.str());
  EXPECT_EQ(ht::ref_count(*rt, s), 1);

  auto set_enc = service<void (*)(REALstring, uint32_t)>(*rt, "REALSetStringEncoding");
  auto get_enc = service<uint32_t (*)(REALstring)>(*rt, "REALGetStringEncoding");
  set_enc(s.str(), kREALEncodingMacRoman);
  EXPECT_EQ(get_enc(s.str()), kREALEncodingMacRoman);
  EXPECT_EQ(rec->length, 4u);  // marking does not change the bytes

  // The C string and the byte length through the global method.
  auto cstring = service<const char* (*)(REALstring)>(*rt, "StringGetCString");
  EXPECT_EQ(cstring(s.str()), rec->bytesMinusOne + 1);
  auto load_global = service<void* (*)(const char*, const char*)>(*rt, "REALLoadGlobalMethod");
  auto lenb = reinterpret_cast<int32_t (*)(REALstring)>(load_global(nullptr, "LenB( s as string ) as integer"));
  ASSERT_NE(lenb, nullptr);
  EXPECT_EQ(lenb(s.str()), 4);
  EXPECT_EQ(load_global(nullptr, "lenb(text As String) As Integer"), reinterpret_cast<void*>(lenb));
  EXPECT_EQ(load_global(nullptr, "LenB( s as string ) as boolean"), nullptr);
  EXPECT_EQ(load_global(nullptr, "Nope( s as string ) as integer"), nullptr);
  EXPECT_EQ(load_global(nullptr, nullptr), nullptr);

  // Services given nil or something that is no string answer their neutral value.
  int not_a_string = 0;
  auto* fake = reinterpret_cast<REALstring>(&not_a_string);
  EXPECT_EQ(get_enc(nullptr), 0u);
  EXPECT_EQ(get_enc(fake), 0u);
  EXPECT_EQ(cstring(fake), nullptr);
  EXPECT_EQ(lenb(nullptr), 0);
  set_enc(fake, 1);
  EXPECT_EQ(not_a_string, 0);
  EXPECT_EQ(build(nullptr, 3), nullptr);
  EXPECT_EQ(build(bytes, -1), nullptr);
  Object empty = Object::adopt(reinterpret_cast<REALobject>(build(nullptr, 0)));
  EXPECT_EQ(rt->bytes(empty), "");
}

TEST_F(Strings, StringDataCopiesInTheEncodingAsked) {
  load();
  auto get = service<bool (*)(REALstring, uint32_t, REALstringData*)>(*rt, "PluginGetStringData");
  auto dispose = service<void (*)(REALstringData*)>(*rt, "PluginDisposeStringData");
  Object roman = rt->string(kMacRoman, kREALEncodingMacRoman);
  Object ascii = rt->string("plain", kREALEncodingASCII);
  Object empty = rt->string("", kREALEncodingUTF8);
  struct Case {
    const char* label;
    Object* str;
    uint32_t asked;
    std::string expect;
  };
  const Case cases[] = {
      {"raw: the bytes as held", &roman, kREALEncodingRaw, kMacRoman},
      {"same encoding", &roman, kREALEncodingMacRoman, kMacRoman},
      {"converted", &roman, kREALEncodingUTF8, kUtf8},
      {"ASCII as UTF-16", &ascii, kREALEncodingUTF16, utf16(u"plain")},
      {"empty", &empty, kREALEncodingMacRoman, ""},
  };
  const int64_t strings = ht::live(*rt, "String");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    REALstringData d{};
    ASSERT_TRUE(get(c.str->str(), c.asked, &d));
    EXPECT_EQ(std::string(static_cast<const char*>(d.data), d.length), c.expect);
    EXPECT_EQ(d.encoding, c.asked);
    EXPECT_EQ(std::memcmp(static_cast<const char*>(d.data) + d.length, "\0\0\0\0", 4), 0);
    EXPECT_EQ(ht::live(*rt, "StringData"), 1);
    EXPECT_EQ(ht::live(*rt, "String"), strings);  // no converted string left behind
    dispose(&d);
    EXPECT_EQ(ht::live(*rt, "StringData"), 0);
  }
  // A conversion that cannot be made fails and leaves the record alone.
  REALstringData d{reinterpret_cast<const void*>(0x1), 7, 9};
  EXPECT_FALSE(get(roman.str(), kREALEncodingASCII, &d));
  EXPECT_EQ(d.data, reinterpret_cast<const void*>(0x1));
  EXPECT_EQ(d.length, 7u);
  EXPECT_FALSE(get(nullptr, kREALEncodingUTF8, &d));
  EXPECT_FALSE(get(roman.str(), kREALEncodingUTF8, nullptr));
  // A buffer the plug-in allocated itself is freed too.
  REALstringData own{std::malloc(8), 4, 0};
  dispose(&own);
  dispose(nullptr);
}

}  // namespace
}  // namespace rtest
