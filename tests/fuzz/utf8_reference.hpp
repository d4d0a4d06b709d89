#pragma once
// A plain code-point reading of UTF-8, written apart from the server's own
// rule so the two can be checked against each other.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar::fuzz {

// The code point of the well-formed sequence at text[i], and its length; a
// length of 0 when the bytes there are not one.
struct decodedPoint {
  std::uint32_t point = 0;
  std::size_t length = 0;
};

inline decodedPoint decodeAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  std::uint32_t point = 0;
  if ((lead & 0xE0) == 0xC0) length = 2, point = lead & 0x1F;
  else if ((lead & 0xF0) == 0xE0) length = 3, point = lead & 0x0F;
  else if ((lead & 0xF8) == 0xF0) length = 4, point = lead & 0x07;
  else return {};
  if (i + length > text.size()) return {};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {};
  return {point, length};
}

// text with every byte that does not belong to a well-formed sequence
// replaced by U+FFFD.
inline std::string validUtf8Form(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const decodedPoint d = decodeAt(text, i);
    if (d.length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, d.length));
      i += d.length;
    }
  }
  return out;
}

inline bool isValidUtf8(std::string_view text) { return validUtf8Form(text) == text; }

} // namespace quenvar::fuzz
