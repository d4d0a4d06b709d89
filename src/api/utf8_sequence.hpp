#pragma once
// The one rule for well-formed UTF-8 that the JSON writer and the envelope
// decoder share, so a text the decoder reads goes out again unchanged.
#include <cstddef>

namespace quenvar::api {

// Length of the well-formed UTF-8 sequence starting at p, 0 when the byte at
// p does not start one. Overlong forms, encoded surrogates and code points
// past U+10FFFF are not well-formed. p < end.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const auto inRange = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char lead = p[0];
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
  if (inRange(lead, 0xC2, 0xDF)) length = 2;
  else if (inRange(lead, 0xE0, 0xEF)) length = 3;
  else if (inRange(lead, 0xF0, 0xF4)) length = 4;
  else return 0;
  if (lead == 0xE0) lo = 0xA0;      // overlong below U+0800
  else if (lead == 0xED) hi = 0x9F; // U+D800..U+DFFF
  else if (lead == 0xF0) lo = 0x90; // overlong below U+10000
  else if (lead == 0xF4) hi = 0x8F; // past U+10FFFF
  if (left < length || !inRange(p[1], lo, hi)) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!inRange(p[i], 0x80, 0xBF)) return 0;
  return length;
}

} // namespace quenvar::api
