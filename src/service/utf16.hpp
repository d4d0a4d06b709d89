#pragma once
// UTF-8 inside the program, UTF-16 at the Windows API. Malformed input
// becomes U+FFFD rather than failing: these texts are for people to read.
#include <string>
#include <string_view>

namespace quenvar::service {

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

} // namespace quenvar::service
