/*
 * Wraps the HTTP server so that serving and shutdown may run on different threads. Opening the
 * listener and setting the shutdown flag exclude each other through one lock. Serving itself runs
 * outside the lock, so that a shutdown can get in. An end caused by shutdown is reported as true
 * without text, a failure as false with its text.
 */
#include "service/api_server.hpp"

#include "api/cors_handler.hpp"
#include "http/server.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

namespace quenvar::service {

namespace {

class httpServer final : public serviceServer {
public:
  httpServer(http::handler h, std::uint16_t port, listeningHook onListening)
      : server_(std::move(h)), port_(port), onListening_(std::move(onListening)) {}

  servingEnd listenAndServe() override {
    {
      // The listener is never opened once a shutdown has begun, nor while
      // one closes it.
      std::lock_guard guard(lock_);
      if (shuttingDown_) return {true, {}};
      if (const auto failed = server_.listen(port_)) return {false, failed->text()};
      // Runs with lock_ held, so the hook must not call shutdown() on this server: the mutex is
      // not recursive.
      if (onListening_) onListening_(server_.port());
    }
    // hardware_concurrency may return 0 when the count is unknown; at least one thread is asked
    // for.
    const http::netError ended = server_.serve(std::max(1u, std::thread::hardware_concurrency()));
    if (http::server::isServerClosed(ended)) return {true, {}};
    return {false, ended.text()};
  }

  void shutdown() override {
    {
      std::lock_guard guard(lock_);
      // Once this is set, a later listenAndServe returns before it opens the port.
      shuttingDown_ = true;
    }
    // Whether every connection ended gracefully changes nothing for the
    // service.
    (void)server_.shutdown();
  }

private:
  http::server server_;
  const std::uint16_t port_;
  const listeningHook onListening_;
  std::mutex lock_;
  bool shuttingDown_ = false;
};

} // namespace

serverFactory httpServerFactory(std::function<http::handler()> buildHandler, std::uint16_t port,
                                listeningHook onListening) {
  // Captures copies, so the factory can outlive the arguments and be called repeatedly, with a new
  // handler each time.
  return [buildHandler, port, onListening] {
    return std::make_unique<httpServer>(buildHandler(), port, onListening);
  };
}

serverFactory apiServerFactory(std::uint16_t port, listeningHook onListening) {
  return httpServerFactory([] { return api::buildCorsHandler(); }, port, std::move(onListening));
}

} // namespace quenvar::service
