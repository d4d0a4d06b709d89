// Ending the launcher's child on Windows: the launcher returns only once
// the child has ended, whatever TerminateProcess answered.
#include "platform/child_ending.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenvar::platform {
namespace {

// A child as Windows shows it: TerminateProcess is refused once the child
// is already ending (it got the same Ctrl+C or console close as the
// launcher), and only the wait tells when it has ended and let go of its
// port.
class fakeChild final : public childProcessCalls {
public:
  explicit fakeChild(bool alreadyEnding) : alreadyEnding_(alreadyEnding) {}
  bool terminate() override {
    calls += "terminate ";
    return !alreadyEnding_;
  }
  void waitForExit() override { calls += "wait "; }
  std::string calls;

private:
  bool alreadyEnding_;
};

TEST(childEnding, theLauncherWaitsForItsChildWhateverTheTerminationAnswered) {
  for (const bool alreadyEnding : {false, true}) {
    SCOPED_TRACE(alreadyEnding);
    fakeChild child(alreadyEnding);
    endChild(child);
    EXPECT_EQ(child.calls, "terminate wait ");
  }
}

} // namespace
} // namespace quenvar::platform
