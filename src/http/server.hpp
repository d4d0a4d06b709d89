#pragma once
// The HTTP/1.1 server: one listener on every local interface, one coroutine
// per connection, the io_context run by one thread per core. No time-outs and
// no limit on connections; a graceful shutdown has no deadline either.
#include "http/handler.hpp"
#include "http/net_error.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace quenvar::http {

class server {
public:
  // An empty handler leaves the dispatch to the default request multiplexer.
  explicit server(handler h);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Opens the listener; port 0 takes a free one (see port()).
  std::optional<netError> listen(std::uint16_t port);
  std::uint16_t port() const;

  // Serves until close(), shutdown() or a failure; always returns the error
  // that ended serving, isServerClosed() for close() and shutdown(). Blocks;
  // uses `threads` threads, the calling one included. After shutdown() it
  // returns at once.
  netError serve(unsigned threads);

  // Ends serving: the listener closes and connections are cut. Safe from any
  // thread, also before serve() and during shutdown(), which it cuts short.
  void close();

  // Ends serving gracefully, without a deadline: the listener closes at
  // once; idle connections, and new ones that have not sent a whole head
  // within 5 seconds, are closed; every request in progress is answered in
  // full and its connection closed after it. Blocks until no connection is
  // left and serve() has returned. Call it from a thread other than the
  // serving ones. True when every connection ended so; false when close()
  // or a failure ended serving first and cut the rest.
  bool shutdown();

  static bool isServerClosed(const netError& e);

private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Listens on the port and serves until failure, on one thread per core.
netError listenAndServe(std::uint16_t port, handler h);

} // namespace quenvar::http
