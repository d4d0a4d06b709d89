/*
 * Writes this process's ID as decimal text and compares an inherited mark with the parent's ID.
 */
#include "app/launch_marker.hpp"

#include "platform/parent_process.hpp"

#include <cstdlib>

namespace quenvar::app {

std::string launcherMark() { return std::to_string(platform::currentProcessId()); }

bool startedByLauncher() {
  const char* mark = std::getenv(launcherMarkName);
  if (mark == nullptr) return false;
  const auto parent = platform::parentProcessId();
  // An unknown parent counts as no launcher.
  return parent.has_value() && std::to_string(*parent) == mark;
}

} // namespace quenvar::app
