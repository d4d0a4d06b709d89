#pragma once
// The standard logger: lines on standard error that start with the local
// date and time ("2026/12/16 22:40:59 "), under the same print lock as the
// console lines.
#include <string_view>

namespace quenvar::platform {

void logLine(std::string_view text);

} // namespace quenvar::platform
