#pragma once
// What a fuzz target does when a property fails: print what broke and abort,
// so libFuzzer keeps the input that shows it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quenvar::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "property failed: %.*s\ninput (%zu bytes): ", static_cast<int>(what.size()), what.data(),
               input.size());
  for (unsigned char c : input.substr(0, 512)) std::fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

inline void check(bool holds, std::string_view what, std::string_view input) {
  if (!holds) fail(what, input);
}

} // namespace quenvar::fuzz
