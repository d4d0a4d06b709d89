#pragma once
// A handler is a coroutine from a request to a reply written through w.
// Handlers are shared by every connection at once and must not keep state
// between requests.
#include "http/reply_writer.hpp"
#include "http/request.hpp"

#include <functional>

namespace quenvar::http {

using handler = std::function<boost::asio::awaitable<void>(replyWriter& w, request& r)>;

// What a layer returns when it has answered without writing a body. Layers
// that pass a request on return the next handler's coroutine itself rather
// than awaiting it in one of their own: a request then passes the routing
// layers without a coroutine frame for each.
boost::asio::awaitable<void> nothingMore();

} // namespace quenvar::http
