#pragma once
#include <string>
#include <vector>

namespace quenvar::app {

// Starts the program again (args[0], located as the system would) with the
// single argument "--daemon", waits for the first console interrupt or
// termination, ends the child and returns 0, writing nothing. When the child
// cannot be started it writes one dated line and returns 1.
int daemonize(const std::vector<std::string>& args);

} // namespace quenvar::app
