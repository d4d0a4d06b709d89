/*
 * Runs a loop that starts connection attempts one by one and sleeps on a timer between steps,
 * until one attempt wins, all have failed or the deadline passes. The attempts are coroutines of
 * their own that report through a shared state. That state has no lock: everything touching it
 * must run on the one strand.
 */
#include "api/upstream/connections/connect_race.hpp"

#include "api/upstream/upstream_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <optional>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using clock = std::chrono::steady_clock;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto stagger = std::chrono::milliseconds(250);

// Shared by the race and its attempts, all on the strand. An attempt that
// finishes wakes the race by cancelling its wait; the race looks at the
// state before every wait, so no wake-up is missed.
struct race {
  explicit race(const clientStrand& strand) : wake(strand) {}
  asio::steady_timer wake;
  std::optional<tcp::socket> winner;
  std::vector<std::shared_ptr<tcp::socket>> attempts;
  std::size_t finished = 0;
};

// Holds the state and the socket by shared pointer, because the race may return while this attempt
// is still waiting; closing the socket then ends the wait with an error.
asio::awaitable<void> attempt(std::shared_ptr<race> r, std::shared_ptr<tcp::socket> socket, tcp::endpoint to) {
  const auto [ec] = co_await socket->async_connect(to, awaitTuple);
  ++r->finished;
  // A second success finds winner set and leaves its socket in attempts, where closeLosers closes
  // it.
  if (!ec && !r->winner) r->winner.emplace(std::move(*socket));
  r->wake.cancel();
}

void closeLosers(race& r) {
  for (const auto& socket : r.attempts) {
    error_code ignored;
    socket->close(ignored);
  }
}

} // namespace

std::vector<tcp::endpoint> interleaveFamilies(std::vector<tcp::endpoint> endpoints) {
  if (endpoints.empty()) return endpoints;
  const bool firstIs6 = endpoints.front().address().is_v6();
  std::vector<tcp::endpoint> first, second, out;
  // Each family keeps the resolver's order, and the longer one supplies the tail: 6a, 6b, 6c, 4a
  // becomes 6a, 4a, 6b, 6c.
  for (auto& e : endpoints) (e.address().is_v6() == firstIs6 ? first : second).push_back(e);
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

asio::awaitable<boost::system::result<tcp::socket>> connectFirst(const clientStrand& strand,
                                                                 std::vector<tcp::endpoint> endpoints,
                                                                 clock::time_point deadline) {
  const auto order = interleaveFamilies(std::move(endpoints));
  auto r = std::make_shared<race>(strand);
  std::size_t started = 0;
  auto nextStart = clock::now();
  for (;;) {
    // Looked at before the deadline, so a connection made just in time is still used.
    if (r->winner) break;
    const bool allStarted = started == order.size();
    // An empty list fails here at once, with nothing started and nothing finished.
    if (allStarted && r->finished == started) co_return error_code(upstreamError::connectFailed);
    const auto now = clock::now();
    if (now >= deadline) {
      closeLosers(*r);
      co_return error_code(upstreamError::timedOut);
    }
    // A failure brings the next start forward only when no other attempt is running. If the first
    // still hangs and the second, started at 250 ms, fails at 260 ms, the third waits until 500
    // ms.
    if (!allStarted && (now >= nextStart || r->finished == started)) {
      auto socket = std::make_shared<tcp::socket>(strand);
      r->attempts.push_back(socket);
      asio::co_spawn(strand, attempt(r, socket, order[started]), asio::detached);
      ++started;
      nextStart = now + stagger;
      continue;
    }
    r->wake.expires_at(allStarted ? deadline : std::min(nextStart, deadline));
    co_await r->wake.async_wait(awaitTuple);
  }
  // The optional stays engaged after the move, so an attempt that completes later cannot become a
  // second winner. The winner's entry in attempts was moved from as well, so closing it leaves
  // this connection open.
  tcp::socket won(std::move(*r->winner));
  closeLosers(*r);
  co_return won;
}

} // namespace quenvar::api
