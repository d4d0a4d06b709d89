#pragma once
// How a child the launcher started knows it is that child: the launcher puts
// its own process ID into the child's environment under this name, and the
// child takes the mark only when that ID is its parent's. So the child runs
// the server instead of launching again, a chain of launchers cannot form,
// and a mark left in some shell's environment changes nothing.
#include <string>

namespace quenvar::app {

inline constexpr const char* launcherMarkName = "QUENVAR_LAUNCHER_PID";

// The mark's value for a child of this process.
std::string launcherMark();

// Whether this process was started by a launcher.
bool startedByLauncher();

} // namespace quenvar::app
