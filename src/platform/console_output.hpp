#pragma once
// Console lines on standard error. Every line is written whole under one
// process-wide lock, so lines from different threads never interleave. A
// failed write is ignored: there is nowhere left to report it.
#include <initializer_list>
#include <string_view>

namespace quenvar::platform {

// Writes text followed by one line feed.
void writeConsoleLine(std::string_view text);

// Writes several pieces and one line feed as one line.
void writeConsoleLine(std::initializer_list<std::string_view> pieces);

} // namespace quenvar::platform
