// The launcher's subscription to console events, against a console that
// behaves as documented: Ctrl+C reaches no handler while the process ignores
// it, a setting a process inherits from its parent (start /b, a new process
// group).
#include "platform/console_events.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

namespace quenvar::platform {
namespace {

class fakeConsole final : public consoleControl {
public:
  explicit fakeConsole(notificationQueue& queue, bool ignoresCtrlC) : queue_(queue), ignoresCtrlC_(ignoresCtrlC) {}

  void processCtrlC() override {
    {
      std::lock_guard guard(lock_);
      ignoresCtrlC_ = false;
      processCalled_ = true;
    }
    afterCall();
  }
  void addHandler() override {
    {
      std::lock_guard guard(lock_);
      subscribed_ = true;
    }
    afterCall();
  }

  // A Ctrl+C typed right after each console call the launcher makes.
  bool ctrlCAfterEachCall = false;
  // Ctrl+C was processed while no handler was there: the system's default
  // handling ended the launcher.
  bool endedByDefault = false;

  // Both console calls have been made, in whichever order.
  bool waitSubscribed() {
    return subscribed_promise_.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  // The system delivers an event: nothing when the handler is not called.
  std::optional<eventAnswer> deliver(std::uint32_t event) {
    {
      std::lock_guard guard(lock_);
      if (!subscribed_ || (event == ctrlCEvent && ignoresCtrlC_)) return std::nullopt;
    }
    return answerConsoleEvent(queue_, event);
  }

private:
  void afterCall() {
    bool processed = false;
    bool bothMade = false;
    {
      std::lock_guard guard(lock_);
      processed = !ignoresCtrlC_;
      if (ctrlCAfterEachCall && processed && !subscribed_) endedByDefault = true;
      bothMade = subscribed_ && processCalled_;
    }
    if (ctrlCAfterEachCall && processed) deliver(ctrlCEvent);
    if (bothMade) subscribed_promise_.set_value();
  }

  notificationQueue& queue_;
  std::mutex lock_;
  bool ignoresCtrlC_;
  bool subscribed_ = false;
  bool processCalled_ = false;
  std::promise<void> subscribed_promise_;
};

TEST(consoleEvents, ctrlCReachesALauncherStartedWithCtrlCIgnored) {
  notificationQueue queue;
  fakeConsole console(queue, /*ignoresCtrlC=*/true);
  auto waiting = std::async(std::launch::async, [&] { waitForConsoleNotification(console, queue); });
  ASSERT_TRUE(console.waitSubscribed());
  EXPECT_EQ(console.deliver(ctrlCEvent), eventAnswer::handled);
  const bool ended = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) queue.offer(); // lets the waiting task end all the same
  EXPECT_TRUE(ended) << "Ctrl+C never reached the launcher";
}

// Ctrl+C typed while the launcher subscribes, after the one call and
// before the other, must reach its handler, not the system's default.
TEST(consoleEvents, aCtrlCDuringTheSubscriptionReachesTheHandler) {
  for (const bool ignoresCtrlC : {true, false}) {
    SCOPED_TRACE(ignoresCtrlC);
    notificationQueue queue;
    fakeConsole console(queue, ignoresCtrlC);
    console.ctrlCAfterEachCall = true;
    auto waiting = std::async(std::launch::async, [&] { waitForConsoleNotification(console, queue); });
    const bool ended = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) queue.offer();
    EXPECT_FALSE(console.endedByDefault) << "a Ctrl+C came before the handler and ended the launcher";
    EXPECT_TRUE(ended) << "the Ctrl+C never reached the launcher";
  }
}

TEST(consoleEvents, eachEventIsAnsweredAndOnlyInterruptsAndTerminationsAreOffered) {
  struct row {
    std::uint32_t event;
    eventAnswer answer;
  };
  for (const auto& [event, answer] : std::vector<row>{{ctrlCEvent, eventAnswer::handled},
                                                       {ctrlBreakEvent, eventAnswer::handled},
                                                       {ctrlCloseEvent, eventAnswer::holdUntilExit},
                                                       {ctrlLogoffEvent, eventAnswer::holdUntilExit},
                                                       {ctrlShutdownEvent, eventAnswer::holdUntilExit},
                                                       {3, eventAnswer::passOn},
                                                       {4, eventAnswer::passOn},
                                                       {7, eventAnswer::passOn}}) {
    SCOPED_TRACE(event);
    notificationQueue queue;
    EXPECT_EQ(answerConsoleEvent(queue, event), answer);
    if (answer == eventAnswer::passOn) continue;
    // Offered: the wait returns at once, and a second offer is dropped.
    EXPECT_EQ(answerConsoleEvent(queue, event), answer);
    queue.wait();
  }
}

} // namespace
} // namespace quenvar::platform
