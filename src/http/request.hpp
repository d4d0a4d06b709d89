#pragma once
// What a handler reads of a request. The views point into the connection's
// parser and stay valid until the handler's reply is finished.
#include "http/request_target.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar::http {

struct request {
  std::string_view method;   // as sent, case kept
  std::string_view target;   // the raw request target
  unsigned version = 11;     // 10 for HTTP/1.0, 11 for HTTP/1.1
  requestTarget url;
  std::vector<std::pair<std::string_view, std::string_view>> headers; // in arrival order
  // Path variables captured by the router for the route that matched.
  std::map<std::string, std::string, std::less<>> vars;

  // First value of the named header (case-insensitive), nullopt when absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

} // namespace quenvar::http
