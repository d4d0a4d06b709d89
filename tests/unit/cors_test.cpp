/*
 * Checks the CORS layer alone and wrapped around the router, by running requests through a handler
 * and comparing status, body and headers of the parsed reply. Preflights, meaning OPTIONS
 * requests, are to be answered by the layer itself, while other methods pass through and gain
 * Access-Control-Allow-Origin when a non-empty Origin was sent. Header lists are stripped of
 * framing fields and sorted before comparison, so an unexpected header fails a test but a
 * different order does not.
 */
#include "api/cors.hpp"
#include "api/cors_handler.hpp"
#include "api/json_replies.hpp"
#include "http/header_map.hpp"
#include "support/handler_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using test::runHandler;
using test::testRequest;
using fields = std::vector<std::pair<std::string, std::string>>;

const std::string origin = "https://app.example";
// The newline at the end is part of the body that is compared.
const std::string greeting = "{\"message\":\"Hello, World!\"}\n";
const std::string notFoundBody = "404 page not found\n";

// Every field named, so the compiler sees no member left out.
testRequest request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {std::move(method), std::move(target), 11, std::move(headers)};
}

// Takes a copy, so the caller's list keeps its order. Pairs sort by name and then by value, which
// puts duplicates side by side without losing them.
fields sorted(fields f) {
  std::sort(f.begin(), f.end());
  return f;
}

// Every header the reply carries except those the framing adds, so a stray
// header (Vary, Access-Control-Max-Age, ...) shows up as a difference.
fields headersBeyondFraming(const test::wireReply& reply) {
  fields out;
  for (const auto& h : reply.headers) {
    // These depend on the time or on how the body is sent, not on the CORS policy or the handler.
    const bool framing = http::equalsIgnoreCase(h.first, "Date") || http::equalsIgnoreCase(h.first, "Content-Length") ||
                         http::equalsIgnoreCase(h.first, "Transfer-Encoding") ||
                         http::equalsIgnoreCase(h.first, "Connection");
    if (!framing) out.push_back(h);
  }
  return sorted(std::move(out));
}

// A stand-in for an upstream handler: answers with its tag and variables.
http::handler tagged(std::string tag) {
  // The coroutine reads tag from the lambda object, so the handler has to stay alive until the
  // reply is finished.
  return [tag](http::replyWriter& w, http::request& r) -> asio::awaitable<void> {
    std::string body = tag;
    // A route variable id holding one space gives "company id=[ ]"; the brackets make blank values
    // visible.
    for (const auto& [name, value] : r.vars) body += " " + name + "=[" + value + "]";
    co_await w.write(body);
  };
}

// The API's full route table, with stand-ins for the two upstream handlers.
http::handler apiLikeCorsHandler() {
  return buildCorsHandler({
      {"/hello", "GET", helloHandler},
      {"/search", "GET", tagged("search")},
      {"/company/{id}", "GET", tagged("company")},
  });
}

TEST(CanonicalHeaderName, CapitalisesWordsOfTokenNamesOnly) {
  // Only a hyphen starts a new word, so "x_y.z" becomes "X_y.z", and a digit has no capital, as in
  // "1a-B2c". One character outside the token set, such as a space, colon, parenthesis or
  // non-ASCII byte, leaves the whole name untouched.
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"aUTHORIZATION", "Authorization"},
      {"x-custom-header", "X-Custom-Header"},
      {"a", "A"},
      {"-x", "-X"},
      {"x--y-", "X--Y-"},
      {"1a-b2c", "1a-B2c"},
      {"x_y.z", "X_y.z"},
      {"!#$%&'*+.^_`|~x", "!#$%&'*+.^_`|~x"},
      {"", ""},
      // Not a valid header name: left exactly as it came.
      {"content type", "content type"},
      {"content-type:", "content-type:"},
      {"x-(y)", "x-(y)"},
      {"c\xC3\xB6ntent-type", "c\xC3\xB6ntent-type"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(canonicalHeaderName(input), expected) << input;
}

struct preflightCase {
  const char* what;
  std::string target;
  fields requestHeaders;
  int status;
  // The complete list apart from framing, so an empty one means that no CORS header may appear.
  fields replyHeaders;
};

TEST(CorsPreflight, IsAnsweredByThePolicyAlone) {
  const std::string acrm = "Access-Control-Request-Method";
  const std::string acrh = "Access-Control-Request-Headers";
  const fields allowOrigin = {{"Access-Control-Allow-Origin", "*"}};
  // The checks run in a fixed order. A missing or empty Origin gives a bare 200, then a missing
  // method gives 400, a refused method 405 and a refused header 403. GET and POST are accepted
  // without an Allow-Methods line, while PUT, DELETE and OPTIONS are echoed. Requested headers are
  // trimmed of spaces and tabs, put in canonical form and echoed, except for simple ones such as
  // Accept and for empty pieces.
  const preflightCase cases[] = {
      {"path without a route", "/nothing-here", {{"Origin", origin}, {acrm, "GET"}}, 200, allowOrigin},
      {"unclean path", "//hello", {{"Origin", origin}, {acrm, "GET"}}, 200, allowOrigin},
      {"origin null", "/hello", {{"Origin", "null"}, {acrm, "GET"}}, 200, allowOrigin},
      {"simple method POST", "/hello", {{"Origin", origin}, {acrm, "POST"}}, 200, allowOrigin},
      {"DELETE with headers",
       "/hello",
       {{"Origin", origin}, {acrm, "DELETE"}, {acrh, "accept, content-type,authorization"}},
       200,
       {{"Access-Control-Allow-Headers", "Content-Type,Authorization"},
        {"Access-Control-Allow-Methods", "DELETE"},
        {"Access-Control-Allow-Origin", "*"}}},
      {"PUT", "/hello", {{"Origin", origin}, {acrm, "PUT"}}, 200,
       {{"Access-Control-Allow-Methods", "PUT"}, {"Access-Control-Allow-Origin", "*"}}},
      {"OPTIONS", "/hello", {{"Origin", origin}, {acrm, "OPTIONS"}}, 200,
       {{"Access-Control-Allow-Methods", "OPTIONS"}, {"Access-Control-Allow-Origin", "*"}}},
      {"echo keeps request order and duplicates",
       "/hello",
       {{"Origin", origin}, {acrm, "GET"}, {acrh, "Authorization ,content-type,\tCONTENT-TYPE"}},
       200,
       {{"Access-Control-Allow-Headers", "Authorization,Content-Type,Content-Type"}, {"Access-Control-Allow-Origin", "*"}}},
      {"simple and empty pieces are not echoed",
       "/hello",
       {{"Origin", origin}, {acrm, "GET"}, {acrh, " , accept-language,ORIGIN,Content-Language,Accept,,"}},
       200,
       allowOrigin},
      {"header names of any case",
       "/hello",
       {{"origin", origin}, {"access-control-request-method", "PUT"}, {"ACCESS-CONTROL-REQUEST-HEADERS", "authorization"}},
       200,
       {{"Access-Control-Allow-Headers", "Authorization"},
        {"Access-Control-Allow-Methods", "PUT"},
        {"Access-Control-Allow-Origin", "*"}}},
      {"header x-custom", "/hello", {{"Origin", origin}, {acrm, "GET"}, {acrh, "x-custom"}}, 403, {}},
      {"x-custom after an allowed one", "/hello", {{"Origin", origin}, {acrm, "GET"}, {acrh, "content-type, x-custom"}}, 403, {}},
      {"invalid name stays unmatched", "/hello", {{"Origin", origin}, {acrm, "GET"}, {acrh, "content type"}}, 403, {}},
      {"method HEAD", "/hello", {{"Origin", origin}, {acrm, "HEAD"}}, 405, {}},
      {"method get", "/hello", {{"Origin", origin}, {acrm, "get"}}, 405, {}},
      {"empty method", "/hello", {{"Origin", origin}, {acrm, ""}}, 405, {}},
      {"method PATCH", "/hello", {{"Origin", origin}, {acrm, "PATCH"}}, 405, {}},
      {"first method value counts", "/hello", {{"Origin", origin}, {acrm, "PATCH"}, {acrm, "GET"}}, 405, {}},
      {"method refused before headers", "/hello", {{"Origin", origin}, {acrm, "HEAD"}, {acrh, "x-custom"}}, 405, {}},
      {"no method asked", "/hello", {{"Origin", origin}}, 400, {}},
      {"no method asked, headers asked", "/hello", {{"Origin", origin}, {acrh, "x-custom"}}, 400, {}},
      {"no origin", "/hello", {}, 200, {}},
      {"empty origin", "/hello", {{"Origin", ""}, {acrm, "GET"}}, 200, {}},
      {"first origin value empty", "/hello", {{"Origin", ""}, {"Origin", origin}, {acrm, "GET"}}, 200, {}},
  };
  // The router sits behind this handler, yet a path without a route gets 200 and "//hello" no
  // redirect: a preflight does not reach it.
  const auto cors = buildCorsHandler();
  for (const auto& c : cases) {
    const auto got = runHandler(cors, request("OPTIONS", c.target, c.requestHeaders)).reply;
    SCOPED_TRACE(c.what);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(headersBeyondFraming(got), sorted(c.replyHeaders));
    // Refusals carry no text either; the status alone gives the reason.
    EXPECT_EQ(got.body, "");
  }
}

// Records what the wrapped handler saw when it started.
struct probe {
  int calls = 0;
  // Stays empty both when the header was absent and when the handler did not run; calls tells the
  // two apart.
  std::optional<std::string> allowOriginAtStart;

  http::handler handler() {
    // Writes through a pointer to this probe, so the probe must outlive the handler's runs.
    return [this](http::replyWriter& w, http::request&) -> asio::awaitable<void> {
      ++calls;
      // Read before the first write, which shows that the layer sets the header ahead of the
      // handler and not after it. The value is copied because the test compares it once the run is
      // over.
      if (auto v = w.header().get("Access-Control-Allow-Origin")) allowOriginAtStart = std::string(*v);
      w.header().set("Content-Type", "text/plain");
      co_await w.write("next");
    };
  }
};

TEST(CorsLayer, NeverPassesOptionsOn) {
  // From no Origin at all to a full preflight: even an OPTIONS request that is not a CORS request
  // stops at the layer.
  const fields headerSets[] = {
      {},
      {{"Origin", ""}},
      {{"Origin", origin}},
      {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}},
  };
  // One probe for all the runs, so a single call from any of them would show in the count.
  probe next;
  const auto cors = corsLayer(next.handler());
  for (const auto& headers : headerSets) runHandler(cors, request("OPTIONS", "/hello", headers));
  EXPECT_EQ(next.calls, 0);
}

struct originCase {
  fields requestHeaders;
  // Empty means that the header must be absent, not that its value is blank.
  std::optional<std::string> allowOrigin;
};

TEST(CorsLayer, SetsAllowOriginBeforeTheHandlerRunsWhenAnOriginIsSent) {
  const originCase cases[] = {
      {{}, std::nullopt},
      {{{"Origin", ""}}, std::nullopt},
      {{{"Origin", "null"}}, "*"},
      {{{"origin", origin}}, "*"},
      {{{"Origin", origin}, {"Access-Control-Request-Method", "PUT"}}, "*"}, // no preflight without OPTIONS
  };
  for (const auto& c : cases) {
    // A fresh probe for each case, so exactly one call is expected and no header value is left
    // over from the case before.
    probe next;
    // The layer is used without a router here, so "/x" needs no route.
    const auto got = runHandler(corsLayer(next.handler()), request("POST", "/x", c.requestHeaders)).reply;
    EXPECT_EQ(next.calls, 1);
    EXPECT_EQ(next.allowOriginAtStart, c.allowOrigin);
    // The handler's own Content-Type has to survive next to the header that the layer adds.
    fields expected = {{"Content-Type", "text/plain"}};
    if (c.allowOrigin) expected.emplace_back("Access-Control-Allow-Origin", *c.allowOrigin);
    EXPECT_EQ(headersBeyondFraming(got), sorted(expected));
    EXPECT_EQ(got.body, "next");
  }
}

TEST(CorsHandler, GreetsWithAllowOriginOnlyForANonEmptyOrigin) {
  const originCase cases[] = {
      {{}, std::nullopt},
      {{{"Origin", ""}}, std::nullopt},
      {{{"Origin", "null"}}, "*"},
      {{{"Origin", origin}}, "*"},
  };
  const auto cors = buildCorsHandler();
  for (const auto& c : cases) {
    // The query string plays no part in matching the route.
    const auto got = runHandler(cors, request("GET", "/hello?x=1", c.requestHeaders)).reply;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, greeting);
    EXPECT_EQ(got.header("Access-Control-Allow-Origin"), c.allowOrigin);
    // The lookup above returns only the first match, so a header sent twice would pass it; the
    // count catches that.
    EXPECT_EQ(got.count("Access-Control-Allow-Origin"), c.allowOrigin ? 1u : 0u);
  }
}

struct routedCase {
  std::string method;
  std::string target;
  int status;
  std::string body;
  fields replyHeaders; // without the CORS header
};

// Each request is sent twice: without an origin it gets exactly the router's
// or handler's reply; with one, the same reply plus Access-Control-Allow-Origin.
TEST(CorsHandler, RoutesRequestsAndKeepsAllowOriginOnEveryReply) {
  const fields json = {{"Content-Type", "application/json"}};
  const fields notFound = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  // The path is judged before the method: a POST to an unknown path is 404, to a known one 405. A
  // GET route serves neither HEAD nor lower-case "get". Variables arrive decoded, so %20 becomes a
  // space, but "a%2Fb" is refused just like "a/b". An unclean path is redirected with its query
  // kept: "/company/a/../b?x=1" goes to "/company/b?x=1".
  const routedCase cases[] = {
      {"GET", "/hello", 200, greeting, json},
      {"GET", "/search?keyword=x", 200, "search", {}},
      {"GET", "/search", 200, "search", {}},
      {"GET", "/company/%20", 200, "company id=[ ]", {}},
      {"GET", "/hello/", 404, notFoundBody, notFound},
      {"GET", "/search/", 404, notFoundBody, notFound},
      {"GET", "/company/42/", 404, notFoundBody, notFound},
      {"GET", "/Hello", 404, notFoundBody, notFound},
      {"GET", "/company/", 404, notFoundBody, notFound},
      {"GET", "/company/a/b", 404, notFoundBody, notFound},
      {"GET", "/company/a%2Fb", 404, notFoundBody, notFound},
      {"POST", "/nothing-here", 404, notFoundBody, notFound},
      {"POST", "/hello", 405, "", {}},
      {"HEAD", "/hello", 405, "", {}},
      {"get", "/hello", 405, "", {}},
      {"GET", "//hello", 301, "", {{"Location", "/hello"}}},
      {"GET", "/company/a/../b?x=1", 301, "", {{"Location", "/company/b?x=1"}}},
  };
  const auto cors = apiLikeCorsHandler();
  for (const auto& c : cases) {
    for (const bool withOrigin : {false, true}) {
      SCOPED_TRACE(c.method + " " + c.target + (withOrigin ? " with an origin" : " without an origin"));
      auto req = request(c.method, c.target);
      // Copied for each pass, so the origin header added below does not leak into the other one.
      fields expected = c.replyHeaders;
      if (withOrigin) {
        req.headers = {{"Origin", origin}};
        // Expected on the 404, 405 and 301 replies as well, so the layer must set it whatever the
        // router answers.
        expected.emplace_back("Access-Control-Allow-Origin", "*");
      }
      const auto got = runHandler(cors, req).reply;
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(headersBeyondFraming(got), sorted(expected));
    }
  }
}

} // namespace
} // namespace quenvar::api
