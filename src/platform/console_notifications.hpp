#pragma once

namespace quenvar::platform {

// Subscribes to the console's interrupt and termination notifications and
// waits for the first. Until the call, such an event ends the process by the
// system's default handling. A notification that arrives while one is
// already waiting is dropped.
//
// On Windows, Ctrl+C and Ctrl+Break are interrupts and count as handled;
// closing the console, log-off and shutdown are terminations whose handler
// never returns, so the system waits while the caller finishes and the
// process ends. Elsewhere SIGINT and SIGTERM.
void waitForConsoleNotification();

} // namespace quenvar::platform
