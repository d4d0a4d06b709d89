#pragma once
// The CORS policy in front of the router: every non-empty origin is allowed,
// preflights are answered here for any path, and no OPTIONS request ever
// reaches the wrapped handler. The only headers written are
// Access-Control-Allow-Origin, -Allow-Headers and -Allow-Methods; never Vary,
// Max-Age, Credentials or Expose-Headers.
#include "http/handler.hpp"

#include <string>
#include <string_view>

namespace quenvar::api {

// "content-type" -> "Content-Type": the first letter and each letter after a
// "-" upper case, the rest lower case. A name holding a byte that may not
// appear in a header name (a space, a colon, any non-ASCII byte) comes back
// unchanged.
std::string canonicalHeaderName(std::string_view name);

// Wraps next in the policy. For a request with an origin that is not a
// preflight, Access-Control-Allow-Origin = "*" is already set when next starts.
http::handler corsLayer(http::handler next);

} // namespace quenvar::api
