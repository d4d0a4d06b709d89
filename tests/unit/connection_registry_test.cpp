// Which connections a shutdown pass closes, and how a read that completes
// while the stopper claims its connection is settled.
#include "http/connection_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quenvar::http {
namespace {

using afterWait = connectionState::afterWait;

struct fakeConnection final : trackedConnection {
  int interrupts = 0;
  void interruptWait() override {
    EXPECT_TRUE(state.leaving()); // only between claim and release
    ++interrupts;
  }
};

// A read that is fully started. Rows that stop after beginWait are still in the starting phase,
// where the stopper may not claim them.
void waiting(connectionState& s, bool idle) {
  s.beginWait(idle);
  s.armed();
}

// Age matters only for a connection still waiting for its first request: at 5 whole seconds it
// stays, at 6 it is closed. One that is idle between requests is closed even at age 0.
TEST(connectionRegistry, closesIdleConnectionsAndNewOnesPastTheGraceOnly) {
  constexpr std::int64_t now = 1000;
  struct row {
    const char* what;
    std::function<void(connectionState&)> setUp;
    std::int64_t age;
    bool closed;
  };
  const std::vector<row> rows = {
      {"request in progress", [](connectionState&) {}, 100, false},
      {"idle read still starting", [](connectionState& s) { s.beginWait(true); }, 100, false},
      {"first head read still starting", [](connectionState& s) { s.beginWait(false); }, 100, false},
      {"idle between requests", [](connectionState& s) { waiting(s, true); }, 0, true},
      {"new, 5 whole seconds old", [](connectionState& s) { waiting(s, false); }, 5, false},
      {"new, 6 whole seconds old", [](connectionState& s) { waiting(s, false); }, 6, true},
  };
  connectionRegistry registry;
  // Sized once and not grown afterwards, because the registry works on these very objects and they
  // must not move while registered.
  std::vector<fakeConnection> connections(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].setUp(connections[i].state);
    connections[i].acceptedSecond = now - rows[i].age;
    registry.add(connections[i]);
  }
  // Counts the rows expected to survive, four of the six.
  std::size_t open = 0;
  for (const auto& r : rows) open += r.closed ? 0 : 1;

  // The result is the number of connections left open, not the number closed.
  EXPECT_EQ(registry.closeIdle(now), open);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(connections[i].interrupts, rows[i].closed ? 1 : 0);
    EXPECT_EQ(connections[i].state.leaving(), rows[i].closed);
  }
  // Closed ones are on their way out: a second pass neither counts nor
  // interrupts them again.
  EXPECT_EQ(registry.closeIdle(now), open);
  for (auto& c : connections) EXPECT_LE(c.interrupts, 1);

  // Taken out by hand, since the vector is destroyed before the registry.
  for (auto& c : connections) registry.remove(c);
  EXPECT_TRUE(registry.empty());
  EXPECT_EQ(registry.closeIdle(now), 0u);
}

// Ending the wait first hands the connection to the reading side, so the later claim fails and
// leaves no mark.
TEST(connectionState, aReadThatCompletesBeforeTheClaimKeepsItsConnection) {
  connectionState s;
  waiting(s, true);
  EXPECT_EQ(s.endWait(), afterWait::owned);
  EXPECT_FALSE(s.claim(true));
  EXPECT_FALSE(s.leaving());
}

// A claim wins the connection for the stopper, but a read that ends meanwhile gets retry and has
// to ask again. Only after the release does it learn that the connection is closed.
TEST(connectionState, aClaimedReadEndsItsConnectionOnlyAfterTheRelease) {
  connectionState s;
  waiting(s, false);
  ASSERT_TRUE(s.claim(true));
  EXPECT_EQ(s.endWait(), afterWait::retry); // the stopper may still use the socket
  s.release();
  EXPECT_EQ(s.endWait(), afterWait::closed);
}

// Between beginWait and armed the answer is retry, and no claim succeeds. Once armed, the reading
// side gets the connection, and a claim after that fails too.
TEST(connectionState, aReadThatCompletesWhileStartingIsNeitherClaimedNorLeftBehind) {
  connectionState s;
  s.beginWait(true);
  EXPECT_EQ(s.endWait(), afterWait::retry); // its starter still touches the connection
  EXPECT_FALSE(s.claim(true));
  s.armed();
  EXPECT_EQ(s.endWait(), afterWait::owned);
  EXPECT_FALSE(s.claim(true));
}

} // namespace
} // namespace quenvar::http
