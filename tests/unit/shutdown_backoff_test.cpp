/*
 * Draws twelve waits in a row from each of five seeded backoffs and holds every wait against its
 * doubling base and the small random amount added.
 */
#include "http/shutdown_backoff.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace quenvar::http {
namespace {

using std::chrono::microseconds;

TEST(shutdownBackoff, doublesFromOneMillisecondToHalfASecondWithLessThanATenthAdded) {
  const std::vector<long> baseMs = {1, 2, 4, 8, 16, 32, 64, 128, 256, 500, 500, 500};
  std::set<long> jitters;
  for (std::uint32_t seed : {1u, 2u, 77u, 4096u, 123456789u}) {
    shutdownBackoff b(seed);
    for (long ms : baseMs) {
      const auto base = microseconds(ms * 1000);
      const auto d = b.next();
      EXPECT_GE(d, base) << "seed " << seed << ", base " << ms << "ms";
      // A base of 1 ms allows 1000 up to, but not including, 1100 microseconds.
      EXPECT_LT(d, base + base / 10) << "seed " << seed << ", base " << ms << "ms";
      jitters.insert((d - base).count());
    }
  }
  // The added amount is drawn, not fixed.
  EXPECT_GT(jitters.size(), 10u);
}

} // namespace
} // namespace quenvar::http
