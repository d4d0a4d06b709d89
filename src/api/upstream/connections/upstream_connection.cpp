#include "api/upstream/connections/upstream_connection.hpp"

#include "api/upstream/tls/tls_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

} // namespace

upstreamConnection::upstreamConnection(tcp::socket socket)
    : socket_(std::move(socket)), budget_(socket_.get_executor()) {
  error_code ignored; // a socket reset already fails its first step
  peer_ = socket_.remote_endpoint(ignored);
}

upstreamConnection::~upstreamConnection() = default;

asio::awaitable<error_code> upstreamConnection::startTls(const tlsPeer& peer, const std::string& extraCaFile) {
  tls_ = makeTlsSocket(socket_, peer, extraCaFile);
  if (!tls_) co_return error_code(asio::error::invalid_argument);
  co_return co_await tls_->handshake();
}

asio::awaitable<upstreamConnection::ioResult> upstreamConnection::readSome(asio::mutable_buffer into) {
  if (tls_) co_return co_await tls_->readSome(into);
  co_return co_await socket_.async_read_some(into, awaitTuple);
}

asio::awaitable<upstreamConnection::ioResult> upstreamConnection::writeAll(std::string_view head,
                                                                          std::string_view body) {
  if (tls_) co_return co_await tls_->writeAll(head, body);
  const std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(body)};
  co_return co_await asio::async_write(socket_, bytes, awaitTuple);
}

void upstreamConnection::arm(std::chrono::steady_clock::time_point deadline) {
  budget_.expires_at(deadline);
  // Weak: a connection that is let go must not be kept, nor touched, by its
  // timer's last completion. The round tells an expiry already on its way
  // when the connection was disarmed, or armed again for another call.
  budget_.async_wait([weak = weak_from_this(), round = ++round_](error_code ec) {
    const auto self = weak.lock();
    if (ec || !self || self->round_ != round) return;
    self->expired_ = true;
    self->close();
  });
}

void upstreamConnection::disarm() {
  ++round_;
  budget_.cancel();
}

bool upstreamConnection::quiet() {
  if (expired_ || !socket_.is_open()) return false;
  if (tls_) return tls_->quiet();
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return false;
  char probe; // one byte is enough to tell
  socket_.read_some(asio::buffer(&probe, 1), ec);
  const bool nothingCame = ec == asio::error::would_block;
  socket_.non_blocking(false, ec);
  return nothingCame && !ec;
}

void upstreamConnection::close() {
  error_code ignored;
  socket_.close(ignored);
}

void upstreamConnection::letGo() {
  if (tls_) tls_->sayGoodbye();
  close();
}

} // namespace quenvar::api
