#include "http/stock_replies.hpp"

#include "http/handler.hpp"

namespace quenvar::http {

boost::asio::awaitable<void> nothingMore() { co_return; }

boost::asio::awaitable<void> replyNotFound(replyWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  co_await w.write("404 page not found\n");
}

boost::asio::awaitable<void> replyUnreadable(replyWriter& w, int status) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Connection", "close");
  w.writeHeader(status);
  co_await w.write(status == 431   ? "431 Request Header Fields Too Large"
                   : status == 501 ? "501 Not Implemented"
                                   : "400 Bad Request");
}

} // namespace quenvar::http
