#pragma once

namespace quenvar::app {

// The service host and the launcher are not part of this build yet: each
// says so on one line and gives the exit status 2, serving nothing.
int runService();
int daemonize();

} // namespace quenvar::app
