#include "platform/console_events.hpp"

namespace quenvar::platform {

void notificationQueue::offer() {
  {
    std::lock_guard guard(lock_);
    notified_ = true;
  }
  signal_.notify_one();
}

void notificationQueue::wait() {
  std::unique_lock guard(lock_);
  signal_.wait(guard, [&] { return notified_; });
}

eventAnswer answerConsoleEvent(notificationQueue& queue, std::uint32_t event) {
  switch (event) {
  case ctrlCEvent:
  case ctrlBreakEvent:
    queue.offer();
    return eventAnswer::handled;
  case ctrlCloseEvent:
  case ctrlLogoffEvent:
  case ctrlShutdownEvent:
    queue.offer();
    return eventAnswer::holdUntilExit;
  default:
    return eventAnswer::passOn;
  }
}

void waitForConsoleNotification(consoleControl& console, notificationQueue& queue) {
  // A process started with Ctrl+C ignored (start /b, a new process group)
  // would never call the handler for it, so processing is turned on, but
  // only once the handler is there: a Ctrl+C in between would be handled
  // the default way, ending the launcher and leaving its child (which
  // ignores Ctrl+C) running.
  console.addHandler();
  console.processCtrlC();
  queue.wait();
}

} // namespace quenvar::platform
