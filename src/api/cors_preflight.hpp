#pragma once
// The answer to a CORS preflight (OPTIONS with an origin). It depends only on
// the request's Access-Control-Request-Method and -Request-Headers, never on
// the path or the routes.
#include "http/reply_writer.hpp"
#include "http/request.hpp"

namespace quenvar::api {

// Writes the status and the CORS headers; the body is always empty. Refusals
// (400 no method asked, 405 method not allowed, 403 header not allowed) carry
// no CORS header, so the browser fails the preflight.
void answerPreflight(http::replyWriter& w, const http::request& r);

} // namespace quenvar::api
