#pragma once
#include <string_view>

namespace quenvar::platform {

// Writes UTF-8 text to standard error, unbuffered, ignoring failures. On a
// Windows console, text with non-ASCII characters goes through the console's
// wide-character output so that it shows correctly. Callers hold the print lock.
void writeStderr(std::string_view text);

} // namespace quenvar::platform
