#pragma once
// Replies the server and its routing layers make on their own, in one place.
#include "http/reply_writer.hpp"

namespace quenvar::http {

// 404 with "404 page not found" and a line feed as plain text.
boost::asio::awaitable<void> replyNotFound(replyWriter& w);

// 400 or 431 for a request the server could not read, or 501 for one framed
// in a way it does not implement, closing the connection.
boost::asio::awaitable<void> replyUnreadable(replyWriter& w, int status);

} // namespace quenvar::http
