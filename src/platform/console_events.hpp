#pragma once
// The launcher's subscription to the console's control events, written
// against the console calls it makes, so that tests can play the console.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quenvar::platform {

// The console's control events, by their Windows values (CTRL_C_EVENT...).
inline constexpr std::uint32_t ctrlCEvent = 0;
inline constexpr std::uint32_t ctrlBreakEvent = 1;
inline constexpr std::uint32_t ctrlCloseEvent = 2;
inline constexpr std::uint32_t ctrlLogoffEvent = 5;
inline constexpr std::uint32_t ctrlShutdownEvent = 6;

// The queue with room for one notification. Shared by the waiting task and
// the console's handler threads.
class notificationQueue {
public:
  // A notification that finds the room taken is dropped.
  void offer();
  void wait();

private:
  std::mutex lock_;
  std::condition_variable signal_;
  bool notified_ = false;
};

// How the handler routine answers an event once it has offered it.
enum class eventAnswer {
  passOn,        // not ours: the next handler, in the end the system's default
  handled,       // Ctrl+C, Ctrl+Break: the system does not end the process
  holdUntilExit, // close, log-off, shutdown: the system's handling waits while
                 // the launcher ends its child, until the process ends
};
eventAnswer answerConsoleEvent(notificationQueue& queue, std::uint32_t event);

// The console calls of the subscription.
class consoleControl {
public:
  virtual ~consoleControl() = default;
  // SetConsoleCtrlHandler(NULL, FALSE): Ctrl+C is processed, even when the
  // process inherited the setting to ignore it.
  virtual void processCtrlC() = 0;
  // SetConsoleCtrlHandler(routine, TRUE) with the routine that answers the
  // events into the queue.
  virtual void addHandler() = 0;
};

// Adds the handler, then turns Ctrl+C processing on, then waits for the
// first notification.
void waitForConsoleNotification(consoleControl& console, notificationQueue& queue);

} // namespace quenvar::platform
