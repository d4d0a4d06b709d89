/*
 * Builds a 20-character time prefix for four-digit years and hands it over with the text as one
 * line, so the two stay together.
 */
#include "platform/std_logger.hpp"

#include "platform/console_output.hpp"
#include "platform/local_time.hpp"

#include <cstdio>

namespace quenvar::platform {

void logLine(std::string_view text) {
  const localTime t = currentLocalTime();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  writeConsoleLine({stamp, text});
}

} // namespace quenvar::platform
