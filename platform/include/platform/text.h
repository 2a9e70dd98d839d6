// Mac Roman, the platform's encoding of names, and UTF-8, converted by the platform's
// own table: nothing is loaded at run time, so a minimal system converts them too.
#pragma once

#include <string>
#include <string_view>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

namespace capvox::platform::text {

// Every Mac Roman byte has a UTF-8 form.
std::string mac_roman_to_utf8(std::string_view roman);
// False (and `out` untouched) when the text is not UTF-8 or a character has no Mac
// Roman form.
bool utf8_to_mac_roman(std::string_view utf8, std::string* out);
// As close as Mac Roman gets: each character without a form, and each byte that is not
// UTF-8, becomes '?'.
std::string utf8_to_mac_roman_lossy(std::string_view utf8);
bool valid_utf8(std::string_view s);

}  // namespace capvox::platform::text

#pragma GCC visibility pop
