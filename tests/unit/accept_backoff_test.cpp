/*
 * Pins the retry delays: each one doubles from 5ms, the step after 640ms is held at 1s instead of
 * 1280ms, and a reset starts over at 5ms.
 */
#include "http/accept_backoff.hpp"

#include <gtest/gtest.h>

namespace quenvar::http {
namespace {

TEST(acceptBackoff, doublesFromFiveMillisecondsToOneSecondAndStartsOverAfterSuccess) {
  acceptBackoff b;
  std::vector<std::string> seen;
  for (int i = 0; i < 10; ++i) seen.push_back(formatDelay(b.next()));
  EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s",
                                            "1s"}));
  b.reset();
  EXPECT_EQ(formatDelay(b.next()), "5ms");
}

} // namespace
} // namespace quenvar::http
