// The server core on a real loopback socket: persistent connections, bodies
// left unread, failures that end one connection and never the server.
#include "http/server.hpp"
#include "support/raw_client.hpp"
#include "support/strict_head_check.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quenvar::test {
namespace {

namespace asio = boost::asio;
using http::replyWriter;
using http::request;

struct sharedState {
  std::atomic<bool> gateOpen{false};
  std::atomic<int> failedWrites{0};
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A handler per path, each showing one thing the server must carry.
http::handler testHandler(sharedState& state) {
  return [&state](replyWriter& w, request& r) -> asio::awaitable<void> {
    const std::string& path = r.url.path;
    if (path == "/gate") {
      while (!state.gateOpen) co_await pause(std::chrono::milliseconds(2));
      co_await w.write("gate passed");
    } else if (path == "/stream") {
      for (int i = 0; i < 4; ++i) co_await w.write(std::string(300, char('a' + i)));
    } else if (path == "/endless") {
      const std::string block(64 * 1024, 'z');
      for (;;) {
        if (co_await w.write(block)) break;
      }
      ++state.failedWrites;
    } else if (path == "/same") {
      co_await w.write("the same for every method");
    } else if (path == "/get-only") { // as a redirect that writes a body for GET alone
      if (r.method == "GET") co_await w.write("composed for GET");
    } else if (path == "/throw") {
      throw std::runtime_error("handler failed");
    } else {
      co_await w.write(std::string(r.method) + " " + path);
    }
  };
}

class serverCore : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(server.listen(0).has_value());
    port = server.port();
    ASSERT_NE(port, 0);
    serving = std::thread([this] { ended = server.serve(2); });
  }
  void TearDown() override {
    server.close();
    serving.join();
    EXPECT_TRUE(http::server::isServerClosed(ended)) << ended.text();
  }

  sharedState state;
  http::server server{testHandler(state)};
  std::uint16_t port = 0;
  std::thread serving;
  http::netError ended;
};

TEST_F(serverCore, pipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  rawClient c(port);
  ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /three HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* expected : {"GET /one", "GET /two", "GET /three"}) {
    auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, expected);
  }
}

TEST_F(serverCore, aWaitingRequestDoesNotHoldUpOthers) {
  rawClient slow(port);
  ASSERT_TRUE(slow.send("GET /gate HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto other = fetchOnce(port, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "GET /other");
  EXPECT_TRUE(slow.buffered().empty());
  state.gateOpen = true;
  auto released = slow.readReply();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "gate passed");
}

// Between requests a connection waits without a buffer: the next request's
// first byte may arrive alone, and its head may outgrow both the small area
// the wait reads into and the first piece read after it.
TEST_F(serverCore, requestsArrivingInPiecesAfterAnIdleWaitAreServedWhole) {
  struct row {
    std::vector<std::string> pieces;
    std::string expected;
  };
  const std::vector<row> rows = {
      {{"G", "ET /late HTTP/1.1\r\nHost: x\r\n\r\n"}, "GET /late"},
      {{"G", "ET /long HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n"}, "GET /long"},
      {{"GET /split HTTP/1.1\r\nHo", "st: x\r\n", "\r\n"}, "GET /split"},
      // More at once than the wait's landing area takes.
      {{"GET /whole HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(600, 'p') + "\r\n\r\n"}, "GET /whole"},
  };
  rawClient c(port);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected);
    for (const auto& piece : r.pieces) {
      // Only so that the pieces arrive apart; the replies do not depend on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(c.send(piece));
    }
    auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, r.expected);
  }
}

TEST_F(serverCore, unreadRequestBodiesAreSkipped) {
  rawClient c(port);
  ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
                     "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                     "GET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* expected : {"POST /a", "POST /b", "GET /c"}) {
    auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, expected);
  }
}

TEST_F(serverCore, bodiesNotWorthWaitingForCloseTheConnection) {
  for (const char* head : {"POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n",
                           "POST /cont HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"}) {
    SCOPED_TRACE(head);
    rawClient c(port);
    ASSERT_TRUE(c.send(head));
    auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("Connection").value_or(""), "close");
    EXPECT_TRUE(c.waitForClose());
  }
}

TEST_F(serverCore, streamedReplyArrivesChunkedAndWhole) {
  auto reply = fetchOnce(port, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->chunked);
  EXPECT_EQ(reply->body, std::string(300, 'a') + std::string(300, 'b') + std::string(300, 'c') + std::string(300, 'd'));
  auto http10 = rawClient(port);
  ASSERT_TRUE(http10.send("GET /stream HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(http10.waitForClose());
  auto closeDelimited = parseWireReply(http10.buffered());
  ASSERT_TRUE(closeDelimited);
  EXPECT_EQ(closeDelimited->body.size(), 1200u);
}

// A HEAD reply gives the length GET would get, or none when no body was
// composed for it; a streamed one says chunked and sends nothing.
TEST_F(serverCore, headRepliesReadStrictly) {
  EXPECT_EQ(strictHeadProblems(port, {{"/same", 200}, {"/get-only", 200}, {"/stream", 200}}), "");
}

TEST_F(serverCore, failuresEndOneConnectionOnly) {
  rawClient thrower(port);
  ASSERT_TRUE(thrower.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(thrower.waitForClose());

  {
    rawClient leaver(port);
    ASSERT_TRUE(leaver.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
  } // the caller goes away mid-reply: the handler's next write fails
  while (state.failedWrites == 0) std::this_thread::yield();

  auto after = fetchOnce(port, "GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /still");
}

TEST_F(serverCore, http10WithoutKeepAliveIsClosedAfterTheReply) {
  rawClient c(port);
  ASSERT_TRUE(c.send("GET /x HTTP/1.0\r\n\r\n"));
  auto reply = c.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->statusLine, "HTTP/1.0 200 OK");
  EXPECT_TRUE(c.waitForClose());
}

TEST(serverListen, takenPortIsReportedWithTheBindStep) {
  http::server first{http::handler{}};
  ASSERT_FALSE(first.listen(0).has_value());
  http::server second{http::handler{}};
  auto failed = second.listen(first.port());
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->op, "listen tcp :" + std::to_string(first.port()) + ": bind");
  EXPECT_TRUE(failed->text().starts_with(failed->op + ": "));
}

} // namespace
} // namespace quenvar::test
