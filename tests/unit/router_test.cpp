/*
 * Checks the path from a request target to a handler's reply. Path templates are first tested
 * alone, then through a router built from a small table and driven by runHandler. The router
 * decodes the path, redirects it if it is not clean, and only then looks for a route whose
 * template and method both match. Handlers made by tagged() echo their tag and variables, so the
 * reply body proves which route ran.
 */
#include "api/path_template.hpp"
#include "api/router.hpp"
#include "support/handler_harness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;
using test::runHandler;
using test::testRequest;

// Every field named, so the compiler sees no member left out.
testRequest request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {std::move(method), std::move(target), 11, std::move(headers)};
}

// A handler that answers with its tag and the variables it was given, so a
// reply shows which route ran and with what.
http::handler tagged(std::string tag) {
  // The coroutine reads tag through the closure, so the handler object has to outlive the awaited
  // call; the tests keep their router in a local for that reason.
  return [tag](http::replyWriter& w, http::request& r) -> asio::awaitable<void> {
    std::string body = tag;
    // The brackets make blank values visible: /company/%20 answers "company id=[ ]".
    for (const auto& [name, value] : r.vars) body += " " + name + "=[" + value + "]";
    co_await w.write(body);
  };
}

// The API's table, with stand-ins for the handlers.
http::handler apiLikeRouter() {
  return routerHandler({
      {"/hello", "GET", tagged("hello")},
      {"/search", "GET", tagged("search")},
      {"/company/{id}", "GET", tagged("company")},
  });
}

// An empty pathVars is a match that captured nothing, which must stay distinct from nullopt.
struct templateCase {
  std::string pattern;
  std::string path;
  std::optional<pathVars> vars; // nullopt: no match
};

// A variable takes at least one character and never a slash. Adjacent ones are filled greedily
// from the left: /{a}{b} against /xyz gives a the text xy and leaves z for b, and /x fails because
// b would be empty. Escapes are not decoded at this level, so a percent sign is ordinary text. The
// s suffix keeps the NUL byte, where a plain literal would end.
TEST(PathTemplate, MatchesWholePathsAndCapturesOneSegmentVariables) {
  const templateCase cases[] = {
      {"/hello", "/hello", pathVars{}},
      {"/hello", "/hello/", std::nullopt},
      {"/hello", "/Hello", std::nullopt},
      {"/hello", "/hell", std::nullopt},
      {"/company/{id}", "/company/42", pathVars{{"id", "42"}}},
      {"/company/{id}", "/company/ ", pathVars{{"id", " "}}},
      {"/company/{id}", "/company/\x01\xE4\xB8\xAD?%", pathVars{{"id", "\x01\xE4\xB8\xAD?%"}}},
      {"/company/{id}", "/company/\0"s, pathVars{{"id", "\0"s}}},
      {"/company/{id}", "/company/", std::nullopt},
      {"/company/{id}", "/company/a/b", std::nullopt},
      {"/company/{id}", "/company/42/", std::nullopt},
      {"/company/{id}", "/company", std::nullopt},
      {"/a/{x}/b/{y}", "/a/1/b/2", pathVars{{"x", "1"}, {"y", "2"}}},
      {"/file/{name}.json", "/file/a.b.json", pathVars{{"name", "a.b"}}},
      {"/file/{name}.json", "/file/.json", std::nullopt},
      {"/{a}{b}", "/xyz", pathVars{{"a", "xy"}, {"b", "z"}}},
      {"/{a}{b}", "/x", std::nullopt},
      {"/x{y", "/x{y", pathVars{}}, // unclosed and empty braces are literal text
      {"/x{}", "/x{}", pathVars{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pathTemplate(c.pattern).match(c.path), c.vars) << c.pattern << " against " << c.path;
}

struct redirectCase {
  std::string method;
  std::string target;
  std::string location;
};

// Decoding comes before cleaning: /x/..%2F..%2Fhello turns into /x/../../hello, and the step above
// the root is dropped, leaving /hello. The path is escaped again for Location, while the query is
// copied untouched. A trailing slash survives cleaning, and an absolute target keeps its scheme,
// host and port.
TEST(Router, RedirectsUncleanPathsToTheCleanUrl) {
  const redirectCase cases[] = {
      {"GET", "//hello", "/hello"},
      {"GET", "/company/a/../b?x=1", "/company/b?x=1"},
      {"GET", "/hello/./?", "/hello/?"},                  // "?" kept with an empty query
      {"GET", "/./search?keyword=a%20b+c", "/search?keyword=a%20b+c"}, // query as sent
      {"GET", "/x/../company/%E4%B8%AD%20", "/company/%E4%B8%AD%20"},  // re-escaped
      {"GET", "/x/..%2F..%2Fhello", "/hello"},            // cleaned after decoding
      {"GET", "/a/..", "/"},
      {"POST", "//nothing-here", "/nothing-here"},        // before any route or method
      {"GET", "http://example.com//hello?x", "http://example.com/hello?x"},
      {"GET", "https://example.com:8443/a/../b", "https://example.com:8443/b"},
      {"GET", "http://example.com", "http://example.com/"},
      {"CONNECT", "example.com:443", "//example.com:443/"},
  };
  const auto router = apiLikeRouter();
  for (const auto& c : cases) {
    const auto got = runHandler(router, request(c.method, c.target)).reply;
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(got.status, 301);
    EXPECT_EQ(got.header("Location"), c.location);
    // header() yields a single value, so the count is what would reveal a repeated field.
    EXPECT_EQ(got.count("Location"), 1u);
    EXPECT_EQ(got.header("Content-Type"), std::nullopt);
    EXPECT_EQ(got.body, "");
  }
}

struct dispatchCase {
  std::string method;
  std::string target;
  int status;
  std::string body; // the handler's tag and variables when a route ran
};

// Because matching sees the decoded path, %68 is an ordinary h, and %2F splits the segment so that
// {id} no longer fits. %3F and %23 become part of the value instead of starting a query or
// fragment. A path that fits no template gives 404 whatever the method; 405 needs a fitting path.
// A GET route does not answer HEAD, and method case counts. /hello/ is already clean, so it gives
// 404 and not a redirect.
TEST(Router, PicksTheRouteByDecodedPathThenExactMethod) {
  const std::string notFound = "404 page not found\n";
  const dispatchCase cases[] = {
      {"GET", "/hello", 200, "hello"},
      {"GET", "/hello?x=1", 200, "hello"},
      {"GET", "/search", 200, "search"},
      {"GET", "/search?keyword=x", 200, "search"},
      {"GET", "/company/42", 200, "company id=[42]"},
      {"GET", "/company/%20", 200, "company id=[ ]"},
      {"GET", "/company/a%3Fb%23c", 200, "company id=[a?b#c]"},
      {"GET", "/%68ello", 200, "hello"},
      {"GET", "/hello/", 404, notFound},
      {"GET", "/search/", 404, notFound},
      {"GET", "/company/42/", 404, notFound},
      {"GET", "/Hello", 404, notFound},
      {"GET", "/company/", 404, notFound},
      {"GET", "/company/a/b", 404, notFound},
      {"GET", "/company/a%2Fb", 404, notFound},
      {"GET", "/", 404, notFound},
      {"POST", "/nothing-here", 404, notFound},
      {"POST", "/hello", 405, ""},
      {"HEAD", "/hello", 405, ""},
      {"get", "/hello", 405, ""},
      {"OPTIONS", "/search", 405, ""},
      {"DELETE", "/company/42", 405, ""},
  };
  const auto router = apiLikeRouter();
  for (const auto& c : cases) {
    const auto got = runHandler(router, request(c.method, c.target)).reply;
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
}

// The 405 reply differs from the 404 one in having no body, no content type and no Allow field.
TEST(Router, NotFoundAndMethodNotAllowedAreThePlainFixedReplies) {
  const auto router = apiLikeRouter();

  const auto notFound = runHandler(router, request("GET", "/nothing-here")).reply;
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(notFound.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(notFound.body, "404 page not found\n");

  const auto notAllowed = runHandler(router, request("POST", "/hello")).reply;
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_EQ(notAllowed.header("Content-Type"), std::nullopt);
  EXPECT_EQ(notAllowed.header("Allow"), std::nullopt);
  EXPECT_EQ(notAllowed.header("Content-Length"), "0");
}

// Table order decides, not how specific a template is: POST /item/special runs the {a} route. A
// route with a fitting path but another method is passed over, and 405 is given only after the
// whole table has been tried, as for PUT /item/7.
TEST(Router, FirstMatchingRouteWinsAndMismatchesDoNotStopTheSearch) {
  const auto router = routerHandler({
      {"/item/{a}", "POST", tagged("post")},
      {"/item/special", "GET", tagged("special")},
      {"/item/{b}", "GET", tagged("get")},
  });
  const dispatchCase cases[] = {
      {"GET", "/item/7", 200, "get b=[7]"}, // the skipped POST route leaves no variable behind
      {"GET", "/item/special", 200, "special"},
      {"POST", "/item/special", 200, "post a=[special]"},
      {"PUT", "/item/7", 405, ""},
  };
  for (const auto& c : cases) {
    const auto got = runHandler(router, request(c.method, c.target)).reply;
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(Router, HeadersSetBeforeTheRouterStayOnItsOwnReplies) {
  const auto router = apiLikeRouter();
  // The wrapper sets its field before awaiting the router, so the router's own replies must add to
  // the existing headers and not replace them. The three requests produce a 301, a 404 and a 405
  // in turn.
  const auto withMarker = [&](http::replyWriter& w, http::request& r) -> asio::awaitable<void> {
    w.header().set("Access-Control-Allow-Origin", "*");
    co_await router(w, r);
  };
  const testRequest requests[] = {request("GET", "//hello"), request("GET", "/nope"), request("POST", "/hello")};
  for (const auto& req : requests) {
    const auto got = runHandler(withMarker, req).reply;
    EXPECT_EQ(got.header("Access-Control-Allow-Origin"), "*") << req.method << " " << req.target;
  }
}

} // namespace
} // namespace quenvar::api
