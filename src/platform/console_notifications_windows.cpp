#include "platform/console_notifications.hpp"

#include <windows.h>

#include <condition_variable>
#include <mutex>

namespace quenvar::platform {

namespace {

// The queue with room for one notification.
std::mutex queueLock;
std::condition_variable queueSignal;
bool notified = false;

void offer() {
  {
    std::lock_guard guard(queueLock);
    notified = true; // a second one finds the room taken and is dropped
  }
  queueSignal.notify_one();
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
    offer();
    return TRUE;
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    offer();
    // Returning would let the system end the process before the child is
    // ended; the process ends when the launcher returns.
    Sleep(INFINITE);
    return TRUE;
  default:
    return FALSE;
  }
}

} // namespace

void waitForConsoleNotification() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  std::unique_lock lock(queueLock);
  queueSignal.wait(lock, [] { return notified; });
}

} // namespace quenvar::platform
