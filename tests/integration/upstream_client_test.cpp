// The upstream client on its own, on a loop of two threads as the server
// runs it: which connections it keeps between calls, and how it reaches a
// host whose first address never answers.
#include "integration/client_loop.hpp"
#include "support/fake_upstream.hpp"
#include "support/test_certificates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <thread>

namespace quenvar::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fetched = std::optional<std::string>; // a whole decoded body; nullopt when the call or a read failed

asio::awaitable<fetched> fetch(api::upstreamClient& client, const std::string& address) {
  auto body = co_await fetchBody(client, address);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
}

api::upstreamSettings trustingFixture() { return {"", throwawayCertificates().caFile, {}}; }

// A kept connection is checked before it carries the next call: one the
// upstream closed, or sent anything on, while it was idle is replaced, and
// the call goes out once, on the new one; a quiet one (TLS tickets after
// the handshake included) is used again.
TEST(idleConnection, isReusedOnlyWhileTheUpstreamLeftItAlone) {
  struct idleCase {
    const char* name;
    std::optional<scriptedReply::whileIdle> upstreamDoes;
    std::chrono::milliseconds nextCallAfter;
    std::size_t connections;
  };
  const idleCase cases[] = {
      {"closedWithCloseNotifyThenFin", scriptedReply::whileIdle{1s, "", true}, 2s, 2},
      {"strayReplySent", scriptedReply::whileIdle{100ms, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray", false},
       600ms, 2},
      {"leftAlone", std::nullopt, 300ms, 1},
  };
  for (const bool tls : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "https " : "http ") + c.name);
      fakeUpstream upstream;
      ASSERT_TRUE(upstream.listening());
      auto first = textReply(200, "first");
      first.thenWhileIdle = c.upstreamDoes;
      upstream.on("GET", "/first", first);
      upstream.on("GET", "/second", textReply(200, "second"));
      const std::string base = tls ? upstream.httpsBase() : upstream.httpBase();

      const auto bodies = onLoop<std::pair<fetched, fetched>>([&](asio::any_io_executor executor) -> asio::awaitable<std::pair<fetched, fetched>> {
        const auto settings = trustingFixture();
        auto client = api::makeUpstreamClient(executor, settings);
        const std::string firstAddress = base + "first";
        const std::string secondAddress = base + "second";
        auto one = co_await fetch(*client, firstAddress);
        co_await sleepFor(c.nextCallAfter);
        auto two = co_await fetch(*client, secondAddress);
        co_return std::pair{one, two};
      });
      EXPECT_EQ(bodies.first, "first");
      EXPECT_EQ(bodies.second, "second");
      const auto seen = upstream.requests();
      EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const recordedRequest& r) { return r.path() == "/second"; }), 1);
      EXPECT_EQ(upstream.connectionsAccepted(), c.connections);
    }
  }
}

// A connection let go whole, when its client ends, is closed as TLS asks:
// with a close_notify, which the upstream reads instead of a cut.
TEST(idleConnection, aTlsConnectionLetGoWholeEndsWithCloseNotify) {
  fakeUpstream upstream;
  ASSERT_TRUE(upstream.listening());
  upstream.on("GET", "/once", textReply(200, "once"));
  const std::string address = upstream.httpsBase() + "once";
  const auto body = onLoop<fetched>([&](asio::any_io_executor executor) -> asio::awaitable<fetched> {
    const auto settings = trustingFixture();
    auto client = api::makeUpstreamClient(executor, settings);
    co_return co_await fetch(*client, address);
  });
  EXPECT_EQ(body, "once");
  ASSERT_TRUE(upstream.waitForOpenConnections(0, 2s));
  EXPECT_EQ(upstream.closeNotifiesReceived(), 1u);
}

// [::1] on port, listening with no room in its queue once one connection
// is in: the next connection attempts get no answer at all.
class deadIPv6Port {
public:
  explicit deadIPv6Port(std::uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    listener_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    filler_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    ready_ = listener_ >= 0 && filler_ >= 0 && ::bind(listener_, raw, sizeof address) == 0 &&
             ::listen(listener_, 0) == 0 && ::connect(filler_, raw, sizeof address) == 0;
  }
  ~deadIPv6Port() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  bool ready() const { return ready_; }

private:
  int listener_ = -1;
  int filler_ = -1;
  bool ready_ = false;
};

TEST(hostAddresses, aDeadIPv6AddressGivesWayToAWorkingIPv4One) {
  fakeUpstream upstream;
  ASSERT_TRUE(upstream.listening());
  upstream.on("GET", "/hello", textReply(200, "over IPv4"));
  const deadIPv6Port dead(upstream.httpsPort());
  if (!dead.ready()) GTEST_SKIP() << "no IPv6 loopback to make a dead address on";

  const auto started = std::chrono::steady_clock::now();
  const auto body = onLoop<fetched>([&](asio::any_io_executor executor) -> asio::awaitable<fetched> {
    auto settings = trustingFixture();
    settings.resolve = [](const std::string&) { return std::vector<std::string>{"::1", "127.0.0.1"}; };
    auto client = api::makeUpstreamClient(executor, settings);
    // localhost: a name, so the resolver is asked, and one the certificate names.
    const std::string address = "https://localhost:" + std::to_string(upstream.httpsPort()) + "/hello";
    co_return co_await fetch(*client, address);
  });
  EXPECT_EQ(body, "over IPv4");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "well within the call's 10-second budget";
}

} // namespace
} // namespace quenvar::test
