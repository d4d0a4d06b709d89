/*
 * Runs a TLS and a plain listener as coroutines on one io_context, which a small pool of threads
 * serves. acceptLoop gives each connection a strand and a session; the session registers a
 * connectionControl and hands the socket to the TLS or plain serving routine, together with this
 * object as the replySource whose answer records the request and picks a route. Routes, recordings
 * and live controls share one mutex, while the counters are atomic. Teardown has to call stop
 * before it joins, since the threads leave io.run only when no work remains.
 */
#include "support/fake_upstream.hpp"

#include "support/test_certificates.hpp"
#include "support/upstream_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace quenvar::test {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// Makes co_await yield a tuple that begins with the error code instead of throwing, so the loops
// decide about each failure themselves.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct prefixRoute {
  std::string method;
  std::string prefix;
  fakeUpstream::responder answer;
};

} // namespace

struct fakeUpstream::impl final : replySource {
  explicit impl(fakeUpstreamOptions chosen);
  ~impl() override;

  bool loadCertificates();
  bool openListener(tcp::acceptor& acceptor, std::uint16_t port, const char* kind);
  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, bool tls);
  asio::awaitable<void> session(tcp::socket socket, bool tls);
  bool enlist(const std::shared_ptr<connectionControl>& control);
  void discharge(const std::shared_ptr<connectionControl>& control);
  responder route(const std::string& method, const std::string& path) const;
  scriptedReply answer(const recordedRequest& request) override;
  void stop();

  fakeUpstreamOptions options;
  asio::io_context io;
  // Both acceptors use this strand, so the accept loops and the close posted by stop never touch
  // them at the same time, however many threads run io.
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(io);
  ssl::context tlsContext{ssl::context::tls_server};
  tcp::acceptor httpsAcceptor{acceptStrand};
  tcp::acceptor httpAcceptor{acceptStrand};
  // This flag and the two ports are written in the constructor before the threads start and not
  // changed afterwards, which is why they are read without the mutex.
  bool ready = false;
  std::uint16_t httpsPort = 0;
  std::uint16_t httpPort = 0;
  std::vector<std::thread> threads;

  mutable std::mutex mutex; // guards everything below
  std::map<std::pair<std::string, std::string>, responder> exactRoutes;
  std::vector<prefixRoute> prefixRoutes;
  std::vector<recordedRequest> recorded;
  std::unordered_set<std::shared_ptr<connectionControl>> live;
  bool stopping = false;

  std::atomic<std::size_t> openCount{0};
  std::atomic<std::size_t> acceptedCount{0};
  std::atomic<std::size_t> goodbyeCount{0};
};

fakeUpstream::impl::impl(fakeUpstreamOptions chosen) : options(std::move(chosen)) {
  // The chain ends at the first failure and leaves ready false and both ports 0. The threads are
  // started even then, but with no coroutine spawned io.run has no work and returns.
  ready = loadCertificates() && openListener(httpsAcceptor, options.httpsPort, "https") &&
          openListener(httpAcceptor, options.httpPort, "http");
  if (ready) {
    // The port is asked of the socket because the option may be 0, in which case the system chose
    // one at the bind.
    httpsPort = httpsAcceptor.local_endpoint().port();
    httpPort = httpAcceptor.local_endpoint().port();
    asio::co_spawn(acceptStrand, acceptLoop(httpsAcceptor, true), asio::detached);
    asio::co_spawn(acceptStrand, acceptLoop(httpAcceptor, false), asio::detached);
  }
  // Started last, when the accept loops are already queued: io.run returns at once if it finds no
  // work. A thread count of 0 or less still gives one thread.
  for (int i = 0; i < std::max(1, options.threads); ++i) threads.emplace_back([this] { io.run(); });
}

fakeUpstream::impl::~impl() {
  // Nothing stops io itself. The joins wait until the acceptors are closed and the sessions have
  // ended, so no coroutine outlives the members it uses.
  stop();
  for (auto& t : threads) t.join();
}

bool fakeUpstream::impl::loadCertificates() {
  std::string cert = options.certFile;
  std::string key = options.keyFile;
  // An empty certFile replaces both paths, so a keyFile given without it is ignored.
  if (cert.empty()) {
    cert = throwawayCertificates().certFile;
    key = throwawayCertificates().keyFile;
  }
  boost::system::error_code error;
  tlsContext.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, error);
  if (!error) tlsContext.use_certificate_chain_file(cert, error);
  if (!error) tlsContext.use_private_key_file(key, ssl::context::pem, error);
  if (error) std::fprintf(stderr, "fake upstream: certificate %s: %s\n", cert.c_str(), error.message().c_str());
  return !error;
}

bool fakeUpstream::impl::openListener(tcp::acceptor& acceptor, std::uint16_t port, const char* kind) {
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4(options.address, error), port);
  if (error) {
    std::fprintf(stderr, "fake upstream: address %s: %s\n", options.address.c_str(), error.message().c_str());
    return false;
  }
  acceptor.open(endpoint.protocol(), error);
  // Has to come before the bind to take effect. It lets a fixed port be bound again while
  // connections of an earlier run are still in TIME_WAIT.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) std::fprintf(stderr, "fake upstream: %s listener on port %u: %s\n", kind, port, error.message().c_str());
  return !error;
}

asio::awaitable<void> fakeUpstream::impl::acceptLoop(tcp::acceptor& acceptor, bool tls) {
  asio::steady_timer backoff(acceptStrand);
  for (;;) {
    // The new socket gets a strand of its own: handlers of one connection run one at a time, while
    // different connections may run on different threads.
    auto [error, accepted] = co_await acceptor.async_accept(asio::make_strand(io), tuple);
    // Tested before error, because closing the acceptor also completes the pending accept with an
    // error. This is the only way out of the loop; a close during the backoff is noticed once the
    // next accept fails.
    if (!acceptor.is_open()) co_return;
    if (error) { // out of descriptors, say: the next try may work
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(tuple);
      continue;
    }
    ++acceptedCount;
    // Raised before the session is spawned; the session's countDown guard lowers it again, also
    // when enlist refuses the connection.
    ++openCount;
    tcp::socket socket(std::move(accepted));
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Fetched beforehand, because the call below moves socket and the order in which arguments are
    // evaluated is not fixed.
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket), tls), asio::detached);
  }
}

asio::awaitable<void> fakeUpstream::impl::session(tcp::socket socket, bool tls) {
  auto control = std::make_shared<connectionControl>(socket.get_executor());
  // Counted down however the connection ends.
  struct countDown {
    impl& self;
    std::shared_ptr<connectionControl>& control;
    // The order matters: openCount drops last, so a test that has waited for openConnections to
    // reach 0 already sees the final goodbyeCount.
    ~countDown() {
      if (control->clientSaidGoodbye) ++self.goodbyeCount;
      self.discharge(control);
      --self.openCount;
    }
  } guard{*this, control};
  if (!enlist(control)) co_return;
  if (tls)
    co_await serveTlsConnection(std::move(socket), tlsContext, *this, *control);
  else
    co_await servePlainConnection(std::move(socket), *this, *control);
}

bool fakeUpstream::impl::enlist(const std::shared_ptr<connectionControl>& control) {
  std::lock_guard lock(mutex);
  // Checked under the lock that stop holds while it sets the flag and walks live. A control is
  // therefore either refused here or reached there, and no session is left running to block the
  // joins.
  if (stopping) return false;
  live.insert(control);
  return true;
}

void fakeUpstream::impl::discharge(const std::shared_ptr<connectionControl>& control) {
  std::lock_guard lock(mutex);
  live.erase(control);
}

// The caller must hold mutex. An exact route beats every prefix, and a longer prefix beats a
// shorter one: with "/api/" and "/api/detail/" registered, "/api/detail/7" takes the second.
// Without a match the result is an empty responder, which answer turns into the 404.
fakeUpstream::responder fakeUpstream::impl::route(const std::string& method, const std::string& path) const {
  if (auto exact = exactRoutes.find({method, path}); exact != exactRoutes.end()) return exact->second;
  const prefixRoute* best = nullptr;
  for (const auto& r : prefixRoutes)
    if (r.method == method && path.starts_with(r.prefix) && (!best || r.prefix.size() > best->prefix.size())) best = &r;
  return best ? best->answer : responder{};
}

scriptedReply fakeUpstream::impl::answer(const recordedRequest& request) {
  const std::string path = request.path();
  // Copied under the lock and called after its release, so a responder may itself call on or
  // requests, and a slow one does not block other threads at the mutex.
  responder chosen;
  {
    std::lock_guard lock(mutex);
    if (options.record) recorded.push_back(request);
    chosen = route(request.method, path);
  }
  if (!chosen) return textReply(404, "no reply scripted for " + request.method + " " + path + "\n");
  return chosen(request);
}

void fakeUpstream::impl::stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    // Posted to the control's executor rather than called here, since stop runs on the destroying
    // thread while the session may be using its control. The captured shared pointer keeps the
    // control alive until then.
    for (const auto& control : live) asio::post(control->timer.get_executor(), [control] { control->stop(); });
  }
  // Closing makes the pending accepts complete, whereupon both loops see a closed acceptor and
  // return. The destructor joins before any member goes, so this is still valid when the handler
  // runs.
  asio::post(acceptStrand, [this] {
    boost::system::error_code ignored;
    httpsAcceptor.close(ignored);
    httpAcceptor.close(ignored);
  });
}

fakeUpstream::fakeUpstream() : fakeUpstream(fakeUpstreamOptions{}) {}

fakeUpstream::fakeUpstream(fakeUpstreamOptions options) : impl_(std::make_unique<impl>(std::move(options))) {}

fakeUpstream::~fakeUpstream() = default;

bool fakeUpstream::listening() const { return impl_->ready; }

std::uint16_t fakeUpstream::httpsPort() const { return impl_->httpsPort; }

std::uint16_t fakeUpstream::httpPort() const { return impl_->httpPort; }

std::string fakeUpstream::httpsBase() const {
  return "https://" + impl_->options.address + ":" + std::to_string(impl_->httpsPort) + "/";
}

std::string fakeUpstream::httpBase() const {
  return "http://" + impl_->options.address + ":" + std::to_string(impl_->httpPort) + "/";
}

void fakeUpstream::on(std::string method, std::string path, responder answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->exactRoutes[{std::move(method), std::move(path)}] = std::move(answer);
}

void fakeUpstream::on(std::string method, std::string path, scriptedReply reply) {
  // Each request gets its own copy, a generator's state included.
  on(std::move(method), std::move(path), [reply = std::move(reply)](const recordedRequest&) { return reply; });
}

void fakeUpstream::onPrefix(std::string method, std::string prefix, responder answer) {
  std::lock_guard lock(impl_->mutex);
  // Replacing in place keeps each pair of method and prefix unique. Two different prefixes of one
  // path cannot have the same length, so route has no ties to break.
  for (auto& r : impl_->prefixRoutes)
    if (r.method == method && r.prefix == prefix) {
      r.answer = std::move(answer);
      return;
    }
  impl_->prefixRoutes.push_back({std::move(method), std::move(prefix), std::move(answer)});
}

std::vector<recordedRequest> fakeUpstream::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t fakeUpstream::openConnections() const { return impl_->openCount; }

std::size_t fakeUpstream::connectionsAccepted() const { return impl_->acceptedCount; }

std::size_t fakeUpstream::closeNotifiesReceived() const { return impl_->goodbyeCount; }

bool fakeUpstream::waitForOpenConnections(std::size_t count, std::chrono::milliseconds timeout) const {
  // The count is compared before the deadline, so a time-out of 0 still gets one look. The match
  // must be exact: a count that passes through the value between two polls is missed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (openConnections() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

} // namespace quenvar::test
