#include "platform/console_notifications.hpp"

#include <csignal>
#include <pthread.h>

namespace quenvar::platform {

void waitForConsoleNotification() {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  // Blocked, the signals stay pending for sigwait instead of ending the
  // process; one that is already pending counts as the notification.
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  int received = 0;
  while (sigwait(&wanted, &received) != 0) {
  }
}

} // namespace quenvar::platform
