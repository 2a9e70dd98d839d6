// Mac Roman <-> UTF-8 by table: the 128 upper bytes and the code points they stand for.
#include <platform/text.h>

#include <cstdint>

namespace capvox::platform::text {
namespace {

constexpr char16_t kUpper[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

void put_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

// The code point at s[i], advancing i; -1 (advancing one byte) where s is not UTF-8.
int32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  if (lead < 0x80) return ++i, lead;
  int len = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (len == 0 || i + size_t(len) > s.size()) return ++i, -1;
  int32_t c = lead & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if ((b(i + size_t(k)) & 0xC0) != 0x80) return ++i, -1;
    c = c << 6 | (b(i + size_t(k)) & 0x3F);
  }
  // Overlong forms, surrogates and what lies beyond Unicode are not UTF-8.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
    return ++i, -1;
  i += size_t(len);
  return c;
}

// The Mac Roman byte of a code point, or -1. 0xC6 and 0xF0 also take the code points
// older tables give them: Greek capital delta and a private-use one.
int roman_of(int32_t c) {
  if (c >= 0 && c < 0x80) return c;
  if (c == 0x0394) return 0xC6;
  if (c == 0xE01E) return 0xF0;
  for (int k = 0; k < 128; ++k)
    if (kUpper[k] == c) return 0x80 + k;
  return -1;
}

}  // namespace

std::string mac_roman_to_utf8(std::string_view roman) {
  std::string out;
  out.reserve(roman.size());
  for (char ch : roman) {
    auto b = static_cast<unsigned char>(ch);
    put_utf8(b < 0x80 ? char32_t(b) : char32_t(kUpper[b - 0x80]), out);
  }
  return out;
}

bool utf8_to_mac_roman(std::string_view utf8, std::string* out) {
  std::string r;
  r.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    int b = roman_of(next_code_point(utf8, i));
    if (b < 0) return false;
    r.push_back(char(b));
  }
  *out = std::move(r);
  return true;
}

std::string utf8_to_mac_roman_lossy(std::string_view utf8) {
  std::string r;
  r.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    int b = roman_of(next_code_point(utf8, i));
    r.push_back(b < 0 ? '?' : char(b));
  }
  return r;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (next_code_point(s, i) < 0) return false;
  return true;
}

}  // namespace capvox::platform::text
