// The reply framing as a caller sees it on the wire.
#include "support/handler_harness.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quenvar::test {
namespace {

using http::replyWriter;
using http::request;

// A handler that writes the given pieces, one write each.
http::handler writes(std::vector<std::string> pieces, int status = 0) {
  return [pieces = std::move(pieces), status](replyWriter& w, request&) -> boost::asio::awaitable<void> {
    w.header().set("Content-Type", "text/plain");
    if (status) w.writeHeader(status);
    for (const auto& p : pieces) co_await w.write(p);
  };
}

struct framingCase {
  const char* name;
  std::vector<std::string> pieces;
  unsigned version;
  bool chunked;      // Transfer-Encoding: chunked on the wire
  bool hasLength;    // Content-Length on the wire
};

TEST(replyFraming, lengthBelowGatherLimitChunkedFromIt) {
  const std::string k511(511, 'a'), k512(512, 'b'), k300(300, 'c');
  const std::vector<framingCase> cases = {
      {"nothing written", {}, 11, false, true},
      {"empty write", {""}, 11, false, true},
      {"511 bytes in one write", {k511}, 11, false, true},
      {"511 bytes in pieces", {k300, std::string(211, 'd')}, 11, false, true},
      {"exactly 512 bytes", {k512}, 11, true, false},
      {"crossing 512 in the second write", {k300, k300}, 11, true, false},
      {"large body to HTTP/1.0", {k512, k512}, 10, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = runHandler(writes(c.pieces), {"GET", "/", c.version, {}});
    std::string expected;
    for (const auto& p : c.pieces) expected += p;
    EXPECT_EQ(out.reply.status, 200);
    EXPECT_EQ(out.reply.body, expected);
    EXPECT_EQ(out.reply.chunked, c.chunked);
    EXPECT_EQ(out.reply.header("Content-Length").has_value(), c.hasLength);
    if (c.hasLength) {
      EXPECT_EQ(*out.reply.header("Content-Length"), std::to_string(expected.size()));
    }
    EXPECT_EQ(out.reply.consumed, out.raw.size()) << "bytes after the reply's end";
  }
}

TEST(replyFraming, writesPastTheLimitArePassedOnAsWritten) {
  // Past the gathered first 512 bytes, every write goes out as one chunk.
  auto out = runHandler(writes({std::string(600, 'x'), "tail-1", "tail-2"}), {});
  EXPECT_NE(out.raw.find("\r\n6\r\ntail-1\r\n6\r\ntail-2\r\n0\r\n\r\n"), std::string::npos) << out.raw;
  EXPECT_EQ(out.sends, 4u); // head with first chunk, two chunks, the last chunk
}

TEST(replyFraming, http10CallerGetsABodyEndedByTheClose) {
  auto big = runHandler(writes({std::string(700, 'x')}), {"GET", "/", 10, {}});
  EXPECT_EQ(big.reply.statusLine, "HTTP/1.0 200 OK");
  EXPECT_FALSE(big.reply.header("Connection").has_value());
  EXPECT_FALSE(big.reply.header("Transfer-Encoding").has_value());
  auto small = runHandler(writes({"hi"}), {"GET", "/", 10, {{"Connection", "keep-alive"}}});
  EXPECT_EQ(small.reply.header("Connection").value_or(""), "keep-alive");
}

TEST(replyFraming, statusIsImpliedOrTakenFromTheFirstWriteHeader) {
  auto implied = runHandler(writes({"x"}), {});
  EXPECT_EQ(implied.reply.statusLine, "HTTP/1.1 200 OK");
  auto explicitStatus = runHandler(writes({"x"}, 502), {});
  EXPECT_EQ(explicitStatus.reply.statusLine, "HTTP/1.1 502 Bad Gateway");
  auto twice = runHandler([](replyWriter& w, request&) -> boost::asio::awaitable<void> {
    w.writeHeader(404);
    w.writeHeader(500);
    co_return;
  }, {});
  EXPECT_EQ(twice.reply.status, 404);
  auto unusual = runHandler(writes({}, 799), {});
  EXPECT_EQ(unusual.reply.statusLine, "HTTP/1.1 799 status code 799");
}

TEST(replyFraming, headersChangedAfterTheStatusAreNotSent) {
  auto out = runHandler([](replyWriter& w, request&) -> boost::asio::awaitable<void> {
    w.header().set("X-Before", "1");
    w.writeHeader(200);
    w.header().set("X-After", "1");
    co_await w.write("body");
  }, {});
  EXPECT_TRUE(out.reply.header("X-Before"));
  EXPECT_FALSE(out.reply.header("X-After"));
}

TEST(replyFraming, wireFormOfASmallReply) {
  auto out = runHandler(writes({"hello"}), {});
  EXPECT_EQ(maskDate(out.raw), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                               "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(out.sends, 1u);
}

TEST(replyFraming, handlerCannotBreakTheFraming) {
  auto out = runHandler([](replyWriter& w, request&) -> boost::asio::awaitable<void> {
    w.header().set("Content-Length", "99");
    w.header().set("X-Split", "a\r\nInjected: yes");
    co_await w.write("abc");
  }, {});
  EXPECT_EQ(out.reply.header("Content-Length").value_or(""), "3");
  EXPECT_EQ(out.reply.count("Content-Length"), 1u);
  EXPECT_FALSE(out.reply.header("Injected"));
  EXPECT_EQ(out.reply.body, "abc");
}

TEST(replyFraming, connectionCloseFromTheHandlerIsKept) {
  auto out = runHandler([](replyWriter& w, request&) -> boost::asio::awaitable<void> {
    w.header().set("Connection", "close");
    w.writeHeader(400);
    co_return;
  }, {});
  EXPECT_EQ(out.reply.count("Connection"), 1u);
  EXPECT_EQ(*out.reply.header("Connection"), "close");
}

// A HEAD reply may name a length only when it is the one GET would get: the
// length of a body composed for it, and none when nothing was composed (a
// handler may write its body for GET alone).
TEST(replyFraming, headReplyCarriesNoBodyAndNoLengthItDidNotCompose) {
  struct headCase {
    const char* name;
    std::vector<std::string> pieces;
    int status;
    std::optional<std::string> length;
    std::optional<std::string> coding; // Transfer-Encoding
  };
  const std::vector<headCase> cases = {
      {"body composed", {"body bytes"}, 0, "10", std::nullopt},
      {"nothing composed", {}, 0, std::nullopt, std::nullopt},
      {"nothing composed, 405", {}, 405, std::nullopt, std::nullopt},
      {"nothing composed, 301", {}, 301, std::nullopt, std::nullopt},
      {"streamed body", {std::string(600, 's')}, 0, std::nullopt, "chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = runHandler(writes(c.pieces, c.status), {"HEAD", "/", 11, {}});
    EXPECT_EQ(out.raw.find("\r\n\r\n") + 4, out.raw.size()) << "bytes after the head";
    EXPECT_EQ(out.reply.header("Content-Length"), c.length);
    EXPECT_EQ(out.reply.header("Transfer-Encoding"), c.coding);
  }
}

} // namespace
} // namespace quenvar::test
