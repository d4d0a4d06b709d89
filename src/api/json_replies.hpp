#pragma once
// The JSON replies handlers compose: the greeting, the error body and the
// plain JSON reply. Each goes out in the stream form, in one write, with
// Content-Type "application/json"; a failed write is ignored, since the
// caller it would be reported to is the one that has gone.
#include "http/reply_writer.hpp"
#include "http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar::api {

// GET /hello: {"message":"Hello, World!"} with status 200. The request is
// not examined.
boost::asio::awaitable<void> helloHandler(http::replyWriter& w, http::request& r);

// Ends a request with statusCode and {"code":statusCode,"message":message}.
// Call only while nothing has been written to w, and return right after.
boost::asio::awaitable<void> returnError(http::replyWriter& w, std::string_view message, std::int64_t statusCode);

// Writes jsonText (the one-shot form of a value) as the reply, status 200
// implied unless one was written before.
boost::asio::awaitable<void> writeJsonReply(http::replyWriter& w, std::string jsonText);

} // namespace quenvar::api
