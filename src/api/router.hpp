#pragma once
// The request router: routes tried in the order given, each a path template
// and one method compared exactly. Unclean paths are redirected to their
// clean form; a path with no route gets 404, a path whose routes all want
// another method gets 405.
#include "http/handler.hpp"

#include <string>
#include <vector>

namespace quenvar::api {

struct route {
  std::string pathTemplate; // literal text and "{name}" variables
  std::string method;       // case-sensitive, e.g. "GET"
  http::handler handle;     // reads its variables from request.vars
};

// The router over routes as a handler. The table is read-only once built and
// shared by every request at once; each request's variables stay on that
// request.
http::handler routerHandler(std::vector<route> routes);

} // namespace quenvar::api
