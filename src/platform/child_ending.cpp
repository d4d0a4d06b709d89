#include "platform/child_ending.hpp"

namespace quenvar::platform {

// TerminateProcess only starts the termination, so the child may still hold
// the port when it returns, and it fails for a child that is already ending:
// at a Ctrl+C or a console close the child gets the same event as the
// launcher. The launcher must not be seen to end before its child has,
// whatever the termination answered; for a child that has already ended
// the wait returns at once.
void endChild(childProcessCalls& child) {
  static_cast<void>(child.terminate()); // refused when already ending: the wait covers both
  child.waitForExit();
}

} // namespace quenvar::platform
