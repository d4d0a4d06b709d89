#pragma once

namespace quenvar::app {

#ifndef _WIN32
// Service mode is Windows-only, and elsewhere the service test never answers
// yes. Should it be reached all the same, it says so on one line and gives
// the exit status 2, serving nothing.
int runService();
#endif

} // namespace quenvar::app
