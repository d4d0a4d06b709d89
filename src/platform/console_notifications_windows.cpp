#include "platform/console_notifications.hpp"

#include "platform/console_events.hpp"

#include <windows.h>

namespace quenvar::platform {

namespace {

// Created before the handler is added and never destroyed: the console runs
// each handler on a thread of its own, and one may still offer while the
// C runtime destroys the program's statics at exit.
notificationQueue& processQueue() {
  static notificationQueue* const queue = new notificationQueue;
  return *queue;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (answerConsoleEvent(processQueue(), event)) {
  case eventAnswer::handled:
    return TRUE;
  case eventAnswer::holdUntilExit:
    // Returning would let the system end the process before the child is
    // ended; the process ends when the launcher returns.
    Sleep(INFINITE);
    return TRUE;
  case eventAnswer::passOn:
    break;
  }
  return FALSE;
}

class windowsConsole final : public consoleControl {
public:
  void processCtrlC() override { SetConsoleCtrlHandler(nullptr, FALSE); }
  void addHandler() override { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }
};

} // namespace

void waitForConsoleNotification() {
  windowsConsole console;
  waitForConsoleNotification(console, processQueue());
}

} // namespace quenvar::platform
