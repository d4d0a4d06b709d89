#pragma once

namespace quenvar::app {

// The service host is not part of this build yet: it says so on one line and
// gives the exit status 2, serving nothing.
int runService();

} // namespace quenvar::app
