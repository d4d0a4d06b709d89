#pragma once
// Percent-encoding pieces shared by every encoder and decoder of addresses.
#include <string>
#include <string_view>

namespace quenvar::http {

// 0..15, or -1 when c is not a hexadecimal digit.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends c as '%' and two upper-case hexadecimal digits.
inline void appendPercentEscape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const char escape[] = {'%', hex[c >> 4], hex[c & 15]};
  out.append(escape, sizeof escape);
}

// Appends text with every byte that keep(byte) refuses percent-escaped.
template <class Keep>
void appendPercentEscaped(std::string& out, std::string_view text, Keep keep) {
  out.reserve(out.size() + text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      appendPercentEscape(out, c);
    }
  }
}

} // namespace quenvar::http
