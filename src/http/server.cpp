#include "http/server.hpp"

#include "http/accept_backoff.hpp"
#include "http/connection.hpp"
#include "http/connection_registry.hpp"
#include "http/default_mux.hpp"
#include "http/shutdown_backoff.hpp"
#include "platform/listen_options.hpp"
#include "platform/std_logger.hpp"
#include "platform/system_message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quenvar::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The multiplexer is shared by every server without a handler of its own.
handler muxHandler() {
  return [](replyWriter& w, request& r) { return defaultServeMux().serve(w, r); };
}

// Dual-stack where the system has IPv6, so ":port" covers every local
// interface of both families; plain IPv4 otherwise.
error_code openAcceptor(tcp::acceptor& acceptor, std::uint16_t port, std::string& failedStep) {
  error_code ec;
  tcp::endpoint endpoint(tcp::v6(), port);
  failedStep = "socket";
  acceptor.open(tcp::v6(), ec);
  if (ec) {
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(tcp::v4(), ec);
    if (ec) return ec;
  } else {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (platform::reuseAddressOnListen) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  failedStep = "bind";
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  failedStep = "listen";
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

std::string describeListener(const tcp::acceptor& acceptor) {
  error_code ec;
  auto local = acceptor.local_endpoint(ec);
  if (ec) return "tcp";
  const bool v6 = local.address().is_v6();
  return "tcp " + std::string(v6 ? "[" : "") + local.address().to_string() + (v6 ? "]" : "") + ":" +
         std::to_string(local.port());
}

// Runs the loop until it has no more work. Connections catch their own
// failures; this catches what escapes a completion handler all the same, so
// it can end one connection but never the server.
void runLoop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      platform::logLine(std::string("http: unexpected failure in the event loop: ") + e.what());
    }
  }
}

netError serverClosed() { return netError{"http", asio::error::operation_aborted}; }

std::uint32_t jitterSeed() {
  return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

} // namespace

struct server::impl {
  handler serving;
  // Before the io_context: connections still queued in it when it goes
  // leave the registry as they are destroyed.
  connectionRegistry connections;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // The accept loop, close() and shutdown() all use the acceptor and the
  // pause after a failed accept; the strand keeps them from doing so on two
  // io threads at once.
  asio::strand<asio::io_context::executor_type> acceptStrand{io.get_executor()};
  asio::steady_timer acceptPause{io};

  // Where serving stands, for shutdown(); guarded by lifeMutex.
  enum class stage { ready, serving, ended };
  std::mutex lifeMutex;
  std::condition_variable lifeChanged;
  stage at = stage::ready;
  bool acceptLoopEnded = false;

  explicit impl(handler h) : serving(h ? std::move(h) : muxHandler()) {}

  void spawnConnection(tcp::socket socket) {
    // Registered here, on the accept strand, so that once the listener is
    // closed a shutdown sees every connection. A connection has one
    // operation pending at a time, whether it waits between requests or its
    // coroutine serves one, so its socket is never used from two threads at
    // once without a strand; a shutdown borrows it only as connectionState
    // allows.
    serveConnection(std::make_unique<liveConnection>(std::move(socket), connections), serving);
  }

  void setStage(stage s) {
    {
      std::lock_guard lock(lifeMutex);
      at = s;
    }
    lifeChanged.notify_all();
  }

  void markAcceptLoopEnded() {
    {
      std::lock_guard lock(lifeMutex);
      acceptLoopEnded = true;
    }
    lifeChanged.notify_all();
  }

  template <typename Condition>
  void waitFor(Condition done) {
    std::unique_lock lock(lifeMutex);
    lifeChanged.wait(lock, [&] { return done(); });
  }

  // True when serving had begun: the acceptor is then the accept strand's.
  bool closeListener() {
    std::lock_guard lock(lifeMutex);
    if (at == stage::serving) {
      asio::post(acceptStrand, [this] {
        error_code ignored;
        acceptor.close(ignored);
        acceptPause.cancel();
      });
      return true;
    }
    error_code ignored;
    acceptor.close(ignored);
    return false;
  }

  // Takes the connections already waiting without going round the event
  // loop for each: an accept completion queues behind every ready
  // connection, so a burst of new callers would otherwise wait for seconds.
  // A failure here is left for the next asynchronous accept to meet.
  void acceptWaiting() {
    error_code ec;
    for (int i = 0; i < 256 && !ec; ++i) {
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (!ec) spawnConnection(std::move(socket));
    }
  }

  asio::awaitable<netError> acceptLoop() {
    acceptBackoff backoff;
    error_code ignored; // without it the burst accepts just stay off
    acceptor.non_blocking(true, ignored);
    const std::string where = "accept " + describeListener(acceptor);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        backoff.reset();
        spawnConnection(std::move(socket));
        acceptWaiting();
        continue;
      }
      if (ec == asio::error::operation_aborted || !acceptor.is_open())
        co_return netError{"http", asio::error::operation_aborted};
      // Most accept failures pass (too many open files, a connection reset
      // while queued): wait and go on rather than end serving.
      const auto delay = backoff.next();
      platform::logLine("http: Accept error: " + where + ": " + platform::systemMessage(ec) + "; retrying in " +
                        formatDelay(delay));
      acceptPause.expires_after(delay);
      co_await acceptPause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

server::server(handler h) : impl_(std::make_unique<impl>(std::move(h))) {}
server::~server() = default;

std::optional<netError> server::listen(std::uint16_t port) {
  std::string step;
  if (auto ec = openAcceptor(impl_->acceptor, port, step)) {
    error_code ignored;
    impl_->acceptor.close(ignored);
    return netError{"listen tcp :" + std::to_string(port) + ": " + step, ec};
  }
  return std::nullopt;
}

std::uint16_t server::port() const {
  error_code ec;
  auto local = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

netError server::serve(unsigned threads) {
  auto& m = *impl_;
  {
    std::lock_guard lock(m.lifeMutex);
    if (m.connections.draining() || !m.acceptor.is_open()) return serverClosed();
    m.at = impl::stage::serving;
  }
  netError result = serverClosed();
  asio::co_spawn(m.acceptStrand, m.acceptLoop(), [&m, &result](std::exception_ptr e, netError ended) {
    result = e ? netError{"http: accept loop", asio::error::fault} : std::move(ended);
    // A shutdown lets the connections finish and stops the loop itself.
    if (!m.connections.draining()) m.io.stop();
    m.markAcceptLoopEnded();
  });
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&m] { runLoop(m.io); });
  runLoop(m.io);
  for (auto& t : extra) t.join();
  // Connections left now were cut: none of them will end by itself.
  m.connections.stopWaiting();
  m.setStage(impl::stage::ended);
  return result;
}

void server::close() {
  asio::post(impl_->acceptStrand, [this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->io.stop();
  });
}

bool server::shutdown() {
  auto& m = *impl_;
  m.connections.beginDraining();
  const bool serving = m.closeListener();
  if (serving) m.waitFor([&m] { return m.acceptLoopEnded || m.at == impl::stage::ended; });
  // No connection joins from here on: the accept loop has ended.
  shutdownBackoff backoff(jitterSeed());
  while (m.connections.closeIdle(steadySecond()) != 0 && m.connections.pause(backoff.next())) {
  }
  // Only closed connections are left, on their way out.
  const bool drained = m.connections.waitUntilEmpty();
  if (serving) {
    m.io.stop();
    m.waitFor([&m] { return m.at == impl::stage::ended; });
  }
  return drained;
}

bool server::isServerClosed(const netError& e) {
  const auto closed = serverClosed();
  return e.op == closed.op && e.code == closed.code;
}

netError listenAndServe(std::uint16_t port, handler h) {
  server s(std::move(h));
  if (auto failed = s.listen(port)) return *failed;
  return s.serve(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace quenvar::http
