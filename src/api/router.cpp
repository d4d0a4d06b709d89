#include "api/router.hpp"

#include "api/path_template.hpp"
#include "http/stock_replies.hpp"
#include "http/url_path.hpp"

#include <memory>
#include <utility>

namespace quenvar::api {

namespace asio = boost::asio;

namespace {

struct compiledRoute {
  pathTemplate path;
  std::string method;
  http::handler handle;
};

using routeTable = std::vector<compiledRoute>;

// The request's own URL with the clean path in place of its path: absolute
// when the target was, "//host:port/" for a CONNECT authority, and the query
// kept byte for byte whenever the target had a "?".
std::string redirectLocation(const http::requestTarget& url, std::string_view cleanPath) {
  std::string location;
  if (url.kind == http::requestTarget::form::absolute) location = url.scheme + "://" + url.authority;
  if (url.kind == http::requestTarget::form::authority) location = "//" + url.authority;
  location += http::escapeUrlPath(cleanPath);
  if (url.hasQuery) {
    location += '?';
    location += url.rawQuery;
  }
  return location;
}

// The table lives as long as the handler that holds it, which the server
// keeps for as long as it serves.
asio::awaitable<void> serve(const routeTable& table, http::replyWriter& w, http::request& r) {
  const std::string clean = http::cleanPath(r.url.path);
  if (clean != r.url.path) {
    // Empty body and no Content-Type; a CORS header set before stays.
    w.header().set("Location", redirectLocation(r.url, clean));
    w.writeHeader(301);
    return http::nothingMore();
  }
  bool methodMismatch = false;
  for (const compiledRoute& candidate : table) {
    auto vars = candidate.path.match(r.url.path);
    if (!vars) continue;
    if (candidate.method != r.method) {
      methodMismatch = true;
      continue;
    }
    r.vars = std::move(*vars);
    return candidate.handle(w, r);
  }
  if (methodMismatch) {
    w.writeHeader(405); // empty body, no Content-Type and no Allow
    return http::nothingMore();
  }
  return http::replyNotFound(w);
}

} // namespace

http::handler routerHandler(std::vector<route> routes) {
  auto table = std::make_shared<routeTable>();
  table->reserve(routes.size());
  for (route& r : routes)
    table->push_back({pathTemplate(r.pathTemplate), std::move(r.method), std::move(r.handle)});
  return [table = std::shared_ptr<const routeTable>(std::move(table))](http::replyWriter& w, http::request& r) {
    return serve(*table, w, r);
  };
}

} // namespace quenvar::api
