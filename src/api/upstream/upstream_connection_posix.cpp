#include "api/upstream/upstream_connection_posix.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// Sets what the handshake checks the peer against; false when OpenSSL
// refuses it (the connection is then not used).
bool expectPeer(SSL* session, const std::string& host) {
  error_code notAddress;
  asio::ip::make_address(host, notAddress);
  if (!notAddress) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(session, host.c_str()) == 1 && SSL_set1_host(session, host.c_str()) == 1;
}

} // namespace

upstreamConnection::upstreamConnection(tcp::socket socket)
    : plain_(std::move(socket)), budget_(plain_.get_executor()) {}

upstreamConnection::~upstreamConnection() = default;

upstreamConnection::tcp::socket& upstreamConnection::socket() { return tls_ ? tls_->next_layer() : plain_; }

asio::awaitable<error_code> upstreamConnection::startTls(ssl::context& context, const std::string& host) {
  tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(plain_), context);
  if (!expectPeer(tls_->native_handle(), host)) co_return error_code(asio::error::invalid_argument);
  const auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, awaitTuple);
  co_return ec;
}

asio::awaitable<upstreamConnection::ioResult> upstreamConnection::readSome(asio::mutable_buffer into) {
  if (tls_) co_return co_await tls_->async_read_some(into, awaitTuple);
  co_return co_await plain_.async_read_some(into, awaitTuple);
}

asio::awaitable<upstreamConnection::ioResult> upstreamConnection::writeAll(std::string_view head,
                                                                          std::string_view body) {
  const std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(body)};
  if (tls_) co_return co_await asio::async_write(*tls_, bytes, awaitTuple);
  co_return co_await asio::async_write(plain_, bytes, awaitTuple);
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
  auto& s = socket();
  if (expired_ || !s.is_open()) return false;
  error_code ec;
  s.non_blocking(true, ec);
  if (ec) return false;
  // One byte is enough to tell; records that carry none are taken whole.
  char probe;
  if (tls_)
    tls_->read_some(asio::buffer(&probe, 1), ec);
  else
    s.read_some(asio::buffer(&probe, 1), ec);
  const bool nothingCame = ec == asio::error::would_block;
  s.non_blocking(false, ec);
  return nothingCame && !ec;
}

void upstreamConnection::close() {
  error_code ignored;
  socket().close(ignored);
}

} // namespace quenvar::api
