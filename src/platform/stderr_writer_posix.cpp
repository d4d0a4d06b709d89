/*
 * Repeats write until the text is out: a partial write drops the sent prefix, EINTR retries, other
 * failures end it.
 */
#include "platform/stderr_writer.hpp"

#include <cerrno>
#include <unistd.h>

namespace quenvar::platform {

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace quenvar::platform
