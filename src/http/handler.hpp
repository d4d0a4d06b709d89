#pragma once
// A handler is a coroutine from a request to a reply written through w.
// Handlers are shared by every connection at once and must not keep state
// between requests.
#include "http/reply_writer.hpp"
#include "http/request.hpp"

#include <functional>

namespace quenvar::http {

using handler = std::function<boost::asio::awaitable<void>(replyWriter& w, request& r)>;

} // namespace quenvar::http
