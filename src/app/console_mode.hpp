#pragma once

namespace quenvar::app {

inline constexpr unsigned short apiPort = 22345;

// Serves the API on port 22345 behind the default request multiplexer until
// the process is ended from outside. Returns only when serving failed, after
// its "Server error: " line, with the exit status 1.
int runConsoleMode();

} // namespace quenvar::app
