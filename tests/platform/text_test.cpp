// The platform's Mac Roman table: every byte, against the system's converter where it
// has one, and what is not UTF-8 or has no Mac Roman form.
#include <gtest/gtest.h>
#include <iconv.h>
#include <platform/text.h>

namespace {

namespace text = capvox::platform::text;

TEST(MacRoman, EveryByteCrossesToUtf8AndBackAsTheSystemConverterHasIt) {
  iconv_t cd = iconv_open("UTF-8", "MACINTOSH");
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string roman(1, char(b));
    const std::string utf8 = text::mac_roman_to_utf8(roman);
    ASSERT_TRUE(text::valid_utf8(utf8));
    std::string back;
    ASSERT_TRUE(text::utf8_to_mac_roman(utf8, &back));
    EXPECT_EQ(back, roman);
    if (cd == reinterpret_cast<iconv_t>(-1)) continue;  // no converter here to compare with
    char in[1] = {char(b)}, out[8];
    char *src = in, *dst = out;
    size_t left = 1, room = sizeof out;
    ASSERT_NE(iconv(cd, &src, &left, &dst, &room), size_t(-1));
    std::string system(out, size_t(dst - out));
    // 0xC6 and 0xF0: the system's table is an older one (Greek delta, a private-use
    // point); both of its forms come back to the same byte.
    if (b == 0xC6 || b == 0xF0) {
      EXPECT_TRUE(text::utf8_to_mac_roman(system, &back));
      EXPECT_EQ(back, roman);
    } else {
      EXPECT_EQ(utf8, system);
    }
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
}

TEST(MacRoman, TextWithoutAFormIsRefusedOrShownAsQuestionMarks) {
  struct Case {
    const char* utf8;
    bool strict;        // utf8_to_mac_roman succeeds
    const char* lossy;  // utf8_to_mac_roman_lossy
  } cases[] = {
      {"Caf\xC3\xA9 \xE2\x82\xAC", true, "Caf\x8E \xDB"},
      {"Cam \xF0\x9F\x8E\xA5!", false, "Cam ?!"},   // a character Mac Roman lacks
      {"\xE6\x97\xA5\xE6\x9C\xAC", false, "??"},
      {"a\xFF" "b", false, "a?b"},                    // not UTF-8
      {"\xC0\xAF", false, "??"},                      // overlong
      {"\xED\xA0\x80", false, "???"},                 // a surrogate
      {"end\xC3", false, "end?"},                     // cut short
      {"", true, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    std::string out = "untouched";
    EXPECT_EQ(text::utf8_to_mac_roman(c.utf8, &out), c.strict);
    if (!c.strict) {
      EXPECT_EQ(out, "untouched");
    }
    EXPECT_EQ(text::utf8_to_mac_roman_lossy(c.utf8), c.lossy);
  }
}

}  // namespace
