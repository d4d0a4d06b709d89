/*
 * Joins the pieces and the line feed into one string before taking the lock, so the lock is held
 * only for a single writeStderr call.
 */
#include "platform/console_output.hpp"

#include "platform/stderr_writer.hpp"

#include <mutex>
#include <string>

namespace quenvar::platform {

namespace {
std::mutex& printLock() {
  static std::mutex lock;
  return lock;
}
} // namespace

void writeConsoleLine(std::initializer_list<std::string_view> pieces) {
  std::string line;
  for (auto p : pieces) line += p;
  line += '\n';
  std::lock_guard guard(printLock());
  writeStderr(line);
}

void writeConsoleLine(std::string_view text) { writeConsoleLine({text}); }

} // namespace quenvar::platform
