/*
 * Runs the program a second time as a child and ends that child when a console notification
 * arrives. Lookup, start and wait follow one another, and a failure in either of the first two is
 * logged and returns before the wait.
 */
#include "app/daemon_launcher.hpp"

#include "app/launch_marker.hpp"
#include "app/program_lookup.hpp"
#include "platform/child_launch.hpp"
#include "platform/console_notifications.hpp"
#include "platform/std_logger.hpp"
#include "platform/system_message.hpp"

namespace quenvar::app {

int daemonize(const std::vector<std::string>& args) {
  // at() throws on an empty list, so args must hold the program's name.
  const std::string& element0 = args.at(0);
  const lookupResult located = lookupProgram(element0, nativeLookupRules(), platform::systemLookupEnvironment());
  if (!located.found()) {
    platform::logLine(located.failure->text());
    return 1;
  }
  platform::childCommand command{located.path, element0, {"--daemon"}, buildChildCommandLine(element0),
                                 {{launcherMarkName, launcherMark()}}};
  auto child = platform::startChild(command);
  if (!child) {
    platform::logLine("fork/exec " + located.path + ": " + platform::systemMessage(child.error()));
    return 1;
  }
  // Only now: an interrupt before the child runs ends the launcher the
  // system's way.
  platform::waitForConsoleNotification();
  child->terminate();
  return 0;
}

} // namespace quenvar::app
