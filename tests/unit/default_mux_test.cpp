// The console front layer: what it answers itself and what it passes on.
#include "http/default_mux.hpp"
#include "support/handler_harness.hpp"

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

// A multiplexer whose only entry "/" tells which request reached it.
http::handler frontLayer() {
  // Shared ownership keeps the multiplexer alive inside the returned handler after this function
  // has ended; a local one captured by reference would dangle.
  auto mux = std::make_shared<http::serveMux>();
  mux->handle("/", [](http::replyWriter& w, http::request& r) -> boost::asio::awaitable<void> {
    co_await w.write("passed " + std::string(r.method) + " " + std::string(r.target));
  });
  return [mux](http::replyWriter& w, http::request& r) { return mux->serve(w, r); };
}

// An expected header of "" matches both a missing header and one sent empty, because the checks
// read it with value_or("").
struct frontCase {
  testRequest req;
  int status;
  std::string location;    // "" when none is expected
  std::string contentType; // "" when none is expected
  std::string body;
};

// Except for CONNECT, a path that cleaning changes is answered with a 301 before the "/" entry
// sees it. In "/x/..%2F..%2Fy?a=1&b=2" the coded slashes count as separators: the path reads
// /x/../../y and ends as /y, since the root has no parent. The query is kept, with & escaped in
// the HTML body but not in Location. CONNECT "//x/../y" passes as sent, while "example.com:443"
// has no leading slash for "/" to match.
TEST(consoleFrontLayer, table) {
  const std::vector<frontCase> cases = {
      {{"GET", "/hello"}, 200, "", "", "passed GET /hello"},
      {{"GET", "//hello", 11, {{"Origin", "https://o"}}}, 301, "/hello", "text/html; charset=utf-8",
       "<a href=\"/hello\">Moved Permanently</a>.\n\n"},
      {{"HEAD", "//hello"}, 301, "/hello", "text/html; charset=utf-8", ""},
      {{"OPTIONS", "//hello", 11, {{"Origin", "https://o"}, {"Access-Control-Request-Method", "GET"}}}, 301,
       "/hello", "", ""},
      {{"GET", "/company/a/../b?x=1"}, 301, "/company/b?x=1", "text/html; charset=utf-8",
       "<a href=\"/company/b?x=1\">Moved Permanently</a>.\n\n"},
      {{"GET", "/a/./b/?"}, 301, "/a/b/", "text/html; charset=utf-8", "<a href=\"/a/b/\">Moved Permanently</a>.\n\n"},
      {{"GET", "/x/..%2F..%2Fy?a=1&b=2"}, 301, "/y?a=1&b=2", "text/html; charset=utf-8",
       "<a href=\"/y?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
      {{"GET", "/%20/../%E4%B8%AD'"}, 301, "/%E4%B8%AD%27", "text/html; charset=utf-8",
       "<a href=\"/%E4%B8%AD%27\">Moved Permanently</a>.\n\n"},
      {{"GET", "http://host:1/a//b?q"}, 301, "/a/b?q", "text/html; charset=utf-8",
       "<a href=\"/a/b?q\">Moved Permanently</a>.\n\n"},
      {{"CONNECT", "example.com:443"}, 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {{"CONNECT", "//x/../y"}, 200, "", "", "passed CONNECT //x/../y"},
      {{"GET", "*"}, 400, "", "", ""},
      {{"DELETE", "*", 10}, 400, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.method + " " + c.req.target);
    auto out = runHandler(frontLayer(), c.req);
    EXPECT_EQ(out.reply.status, c.status);
    EXPECT_EQ(out.reply.header("Location").value_or(""), c.location);
    EXPECT_EQ(out.reply.header("Content-Type").value_or(""), c.contentType);
    EXPECT_EQ(out.reply.body, c.body);
    // Two of the redirect rows send an Origin, and even those get no cross-origin header.
    EXPECT_FALSE(out.reply.header("Access-Control-Allow-Origin"));
  }
}

TEST(consoleFrontLayer, asteriskRefusalClosesHttp11Connections) {
  auto out = runHandler(frontLayer(), {"GET", "*", 11, {}});
  EXPECT_EQ(out.reply.header("Connection").value_or(""), "close");
}

// A pattern ending in a slash covers what lies under it, while "/exact" matches that path alone,
// so "/exact/more" falls back to "/".
TEST(consoleFrontLayer, longestPatternWins) {
  http::serveMux mux;
  // The tag is stored in the handler object, not in the coroutine frame, so the handler must
  // outlast the call it is serving.
  auto tagged = [](std::string tag) {
    return [tag](http::replyWriter& w, http::request&) -> boost::asio::awaitable<void> { co_await w.write(tag); };
  };
  mux.handle("/", tagged("root"));
  mux.handle("/api/", tagged("api"));
  mux.handle("/exact", tagged("exact"));
  http::handler h = [&mux](http::replyWriter& w, http::request& r) { return mux.serve(w, r); };
  EXPECT_EQ(runHandler(h, {"GET", "/api/x"}).reply.body, "api");
  EXPECT_EQ(runHandler(h, {"GET", "/exact"}).reply.body, "exact");
  EXPECT_EQ(runHandler(h, {"GET", "/exact/more"}).reply.body, "root");
  http::serveMux empty;
  http::handler none = [&empty](http::replyWriter& w, http::request& r) { return empty.serve(w, r); };
  EXPECT_EQ(runHandler(none, {"GET", "/x"}).reply.status, 404);
}

} // namespace
} // namespace quenvar::test
