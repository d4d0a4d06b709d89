// Graceful shutdown on a real loopback socket: idle connections go at once,
// requests in progress are answered in full first, new connections without
// a whole head hold the shutdown until they send one or pass 5 seconds.
#include "http/server.hpp"
#include "support/raw_client.hpp"
#include "support/request_gate.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace quenvar::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using gate = requestGate;

// "/gate" answers once the test opens the gate; every other path at once.
http::handler gatedHandler(gate& g) {
  return [&g](http::replyWriter& w, http::request& r) -> asio::awaitable<void> {
    if (r.url.path == "/gate") {
      co_await g.pass();
      co_await w.write("gate passed");
    } else {
      co_await w.write(std::string(r.method) + " " + std::string(r.url.path));
    }
  };
}

constexpr std::string_view keepAliveHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

class gracefulShutdown : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(server.listen(0).has_value());
    port = server.port();
    serving = std::thread([this] { ended = server.serve(2); });
  }
  void TearDown() override {
    // Ends what a test left running; a shutdown that hangs fails its test
    // without hanging the suite.
    if (!stopping.valid() || stopping.wait_for(0s) != std::future_status::ready) server.close();
    if (serving.joinable()) serving.join();
    if (stopping.valid()) stopping.wait();
  }

  void startShutdown() {
    stopping = std::async(std::launch::async, [this] { return server.shutdown(); });
  }
  bool shutdownDone(std::chrono::milliseconds within) {
    return stopping.wait_for(within) == std::future_status::ready;
  }
  // The shutdown has returned true and serve() the server-closed error.
  void expectCleanEnd() {
    ASSERT_TRUE(shutdownDone(10s));
    EXPECT_TRUE(stopping.get());
    serving.join();
    EXPECT_TRUE(http::server::isServerClosed(ended)) << ended.text();
  }
  void waitUntilEntered(int n) {
    while (door.entered < n) std::this_thread::yield();
  }

  gate door;
  http::server server{gatedHandler(door)};
  std::uint16_t port = 0;
  std::thread serving;
  http::netError ended;
  std::future<bool> stopping;
};

TEST_F(gracefulShutdown, idleConnectionsAreClosedAtOnceAndTheListenerRefusesNewOnes) {
  rawClient first(port), second(port);
  for (auto* c : {&first, &second}) {
    ASSERT_TRUE(c->send(keepAliveHello));
    ASSERT_TRUE(c->readReply());
  }
  startShutdown();
  EXPECT_TRUE(first.waitForClose());
  EXPECT_TRUE(second.waitForClose());
  expectCleanEnd();
  EXPECT_FALSE(rawClient(port).connected());
}

TEST_F(gracefulShutdown, aRequestInProgressIsAnsweredInFullThenItsConnectionClosed) {
  rawClient idle(port), busy(port);
  ASSERT_TRUE(idle.send(keepAliveHello));
  ASSERT_TRUE(idle.readReply());
  ASSERT_TRUE(busy.send("GET /gate HTTP/1.1\r\nHost: x\r\n\r\n"));
  waitUntilEntered(1);

  startShutdown();
  // The idle one goes in the first pass, after the listener has closed.
  EXPECT_TRUE(idle.waitForClose());
  EXPECT_FALSE(rawClient(port).connected());
  EXPECT_FALSE(shutdownDone(50ms)) << "returned while a request was in progress";

  door.open = true;
  auto reply = busy.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "gate passed");
  EXPECT_EQ(reply->header("Connection").value_or(""), "close");
  EXPECT_TRUE(busy.waitForClose());
  expectCleanEnd();
}

TEST_F(gracefulShutdown, newConnectionsWithoutAWholeHeadHoldItUntilServedOrPastFiveSeconds) {
  const auto connectedAt = std::chrono::steady_clock::now();
  rawClient completes(port), stays(port);
  ASSERT_TRUE(completes.send("GET /late HTTP/1.1\r\nHo"));
  ASSERT_TRUE(stays.send("GET /never HTTP/1.1\r\nHo"));
  // Connections are accepted in order: once a later one is served, both are
  // the server's.
  ASSERT_TRUE(fetchOnce(port, keepAliveHello));

  startShutdown();
  ASSERT_TRUE(waitForPortFree(port, 10s));
  EXPECT_FALSE(shutdownDone(50ms));

  ASSERT_TRUE(completes.send("st: x\r\n\r\n"));
  auto reply = completes.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /late");
  EXPECT_EQ(reply->header("Connection").value_or(""), "close");
  EXPECT_TRUE(completes.waitForClose());
  EXPECT_FALSE(shutdownDone(50ms)) << "returned while a new connection was in its grace";

  EXPECT_TRUE(stays.waitForClose(15s));
  EXPECT_GT(std::chrono::steady_clock::now() - connectedAt, 5s);
  EXPECT_TRUE(stays.buffered().empty()); // closed without a reply
  expectCleanEnd();
}

TEST_F(gracefulShutdown, withoutConnectionsItReturnsAtOnce) {
  startShutdown();
  expectCleanEnd();
}

TEST_F(gracefulShutdown, closeCutsAShutdownShort) {
  rawClient busy(port);
  ASSERT_TRUE(busy.send("GET /gate HTTP/1.1\r\nHost: x\r\n\r\n"));
  waitUntilEntered(1);
  startShutdown();
  ASSERT_TRUE(waitForPortFree(port, 10s));
  server.close();
  ASSERT_TRUE(shutdownDone(10s));
  EXPECT_FALSE(stopping.get()); // the request in progress was cut
  serving.join();
  EXPECT_TRUE(http::server::isServerClosed(ended)) << ended.text();
}

// Callers that send one request after another while the server stops: each
// request either gets its whole reply or meets a close before any of it,
// however the stop falls between reading, serving and waiting.
TEST_F(gracefulShutdown, callersInMidTrafficGetWholeRepliesOrACleanClose) {
  constexpr int callers = 8;
  std::vector<std::unique_ptr<rawClient>> clients;
  for (int i = 0; i < callers; ++i) {
    clients.push_back(std::make_unique<rawClient>(port));
    ASSERT_TRUE(clients.back()->connected());
  }
  std::atomic<int> served{0}, torn{0}, quit{0};
  std::vector<std::thread> threads;
  for (auto& client : clients)
    threads.emplace_back([&c = *client, &served, &torn, &quit] {
      while (c.send(keepAliveHello)) {
        auto reply = c.readReply();
        if (!reply) {
          if (!c.buffered().empty()) ++torn;
          break;
        }
        if (reply->body != "GET /hello") ++torn;
        ++served;
      }
      ++quit;
    });
  while (served < 100 * callers && quit == 0) std::this_thread::yield();
  EXPECT_EQ(quit, 0) << "a caller was cut off before the stop";
  startShutdown();
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn, 0);
  expectCleanEnd();
}

TEST(gracefulShutdownBeforeServing, serveThenReturnsServerClosedAtOnce) {
  http::server s{http::handler{}};
  ASSERT_FALSE(s.listen(0).has_value());
  const auto port = s.port();
  EXPECT_TRUE(s.shutdown());
  EXPECT_FALSE(rawClient(port).connected());
  EXPECT_TRUE(http::server::isServerClosed(s.serve(1)));
}

} // namespace
} // namespace quenvar::test
