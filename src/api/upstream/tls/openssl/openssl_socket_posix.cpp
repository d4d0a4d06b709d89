/*
 * Runs a TLS client connection over a non-blocking socket as coroutines. The handshake, reads and
 * writes go through retry, which calls OpenSSL and waits for the socket when OpenSSL asks. A fatal
 * error is kept in fatal_, after which reads, writes and the quiet probe refuse to touch OpenSSL.
 * The handshake comes first: until it succeeds, post-handshake messages are not counted and no
 * goodbye is sent.
 */
#include "api/upstream/tls/openssl/openssl_socket_posix.hpp"

#include "api/upstream/tls/openssl/socket_bio_posix.hpp"
#include "api/upstream/upstream_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

int capped(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

// Before each OpenSSL step: SSL_get_error reads the thread's error queue,
// and errno for a failed system call, which must hold only this step's.
void clearErrors() {
  ERR_clear_error();
  errno = 0;
}

} // namespace

opensslSocket::opensslSocket(tcp::socket& socket, SSL_CTX* context) : socket_(socket), ssl_(SSL_new(context)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  BIO* bio = ssl_ ? socketBio(socket_) : nullptr;
  if (!bio) {
    // Covers both failures, since SSL_free takes null; handshake then answers no_memory.
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  SSL_set_bio(ssl_, bio, bio);
  bio_ = bio;
  SSL_set_msg_callback(ssl_, onMessage);
  SSL_set_msg_callback_arg(ssl_, this);
  SSL_set_connect_state(ssl_);
  // With partial writes SSL_write may return after one record, so writeAll advances by the count
  // it reports.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

opensslSocket::~opensslSocket() { SSL_free(ssl_); }

// Tries once to send close_notify and does not wait for the peer's. The error queue belongs to the
// thread, so anything left in it could be blamed on another connection.
void opensslSocket::sayGoodbye() {
  if (!connected_ || fatal_ || !socket_.is_open()) return;
  connected_ = false;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

// Called by OpenSSL for every protocol message; must not throw. OpenSSL
// is back "in init" while it takes a post-handshake message, so the end of
// the handshake is our own record.
void opensslSocket::onMessage(int writing, int, int type, const void*, std::size_t, SSL*, void* self) {
  auto& socket = *static_cast<opensslSocket*>(self);
  if (writing || type != SSL3_RT_HANDSHAKE || !socket.handshaken_) return;
  // Records already read are still parsed, but nothing more is read.
  if (++socket.postHandshakeMessages_ > postHandshakeLimit) allowSocketReads(socket.bio_, 0);
}

void opensslSocket::startStep() {
  clearErrors();
  allowSocketReads(bio_, stepReadLimit);
}

bool opensslSocket::tooChatty() {
  if (postHandshakeMessages_ <= postHandshakeLimit) return false;
  ERR_clear_error();
  fatal_ = upstreamError::badReply;
  return true;
}

error_code opensslSocket::failure(int result) {
  const int kind = SSL_get_error(ssl_, result);
  // An orderly end is not kept in fatal_, so sayGoodbye can still answer it.
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  // OpenSSL 3 reports a connection cut without close_notify as a protocol error with this reason;
  // it becomes stream_truncated below, like a system call that failed with errno 0.
  const bool cut = ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  if (kind == SSL_ERROR_SSL && !cut) fatal_ = error_code(static_cast<int>(first), asio::error::get_ssl_category());
  else if (kind == SSL_ERROR_SYSCALL && errno != 0) fatal_ = error_code(errno, boost::system::system_category());
  else fatal_ = asio::ssl::error::stream_truncated;
  return fatal_;
}

template <class Step>
asio::awaitable<std::tuple<int, error_code>> opensslSocket::retry(Step step) {
  // A step that spends its 64 KiB without a result ends in WANT_READ. If more bytes are waiting,
  // the wait ends at once, but only by way of the event loop, and the next round gets a new
  // allowance.
  for (;;) {
    startStep();
    const int result = step();
    if (tooChatty()) co_return std::tuple(0, fatal_);
    if (result > 0) co_return std::tuple(result, error_code());
    const int kind = SSL_get_error(ssl_, result);
    tcp::socket::wait_type wait;
    if (kind == SSL_ERROR_WANT_READ) wait = tcp::socket::wait_read;
    else if (kind == SSL_ERROR_WANT_WRITE) wait = tcp::socket::wait_write;
    else co_return std::tuple(result, failure(result));
    // A closed socket cancels the wait: the budget ends the step here.
    const auto [ec] = co_await socket_.async_wait(wait, awaitTuple);
    if (ec) co_return std::tuple(0, ec);
    // The socket may be closed after the wait succeeded but before this coroutine resumes.
    if (!socket_.is_open()) co_return std::tuple(0, error_code(asio::error::operation_aborted));
  }
}

asio::awaitable<error_code> opensslSocket::handshake() {
  if (!ssl_) co_return error_code(asio::error::no_memory);
  const auto [result, ec] = co_await retry([this] { return SSL_connect(ssl_); });
  connected_ = handshaken_ = !ec;
  co_return ec;
}

asio::awaitable<tlsSocket::ioResult> opensslSocket::readSome(asio::mutable_buffer into) {
  if (fatal_) co_return ioResult{fatal_, 0};
  // SSL_read of no bytes gives no positive result, which retry would take for a failure.
  if (into.size() == 0) co_return ioResult{};
  auto* bytes = static_cast<char*>(into.data());
  const auto [first, ec] = co_await retry([&] { return SSL_read(ssl_, bytes, capped(into.size())); });
  if (ec) co_return ioResult{ec, 0};
  std::size_t total = static_cast<std::size_t>(first);
  // What OpenSSL has read ahead goes with this piece. A partial record or
  // a close_notify is met again by the next read; a fatal error is kept for
  // it.
  while (total < into.size() && SSL_has_pending(ssl_)) {
    // Not startStep: the extra reads share what the first one left of the 64 KiB allowance.
    clearErrors();
    const int more = SSL_read(ssl_, bytes + total, capped(into.size() - total));
    if (more <= 0) {
      const int kind = SSL_get_error(ssl_, more);
      if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) failure(more);
      break;
    }
    total += static_cast<std::size_t>(more);
  }
  ERR_clear_error();
  // The extra reads may have passed the message limit too; their bytes are then dropped.
  if (tooChatty()) co_return ioResult{fatal_, 0};
  co_return ioResult{error_code(), total};
}

// On failure the count covers both parts: a 200-byte head and 1000 bytes of body taken before the
// error give 1200. An empty part makes no SSL_write call, whose behaviour for zero bytes is
// undefined.
asio::awaitable<tlsSocket::ioResult> opensslSocket::writeAll(std::string_view head, std::string_view body) {
  if (fatal_) co_return ioResult{fatal_, 0};
  std::size_t sent = 0;
  const std::array<std::string_view, 2> parts{head, body};
  for (const std::string_view part : parts) {
    for (std::size_t done = 0; done < part.size();) {
      // done moves only after success, so a retried write offers the same bytes again, as OpenSSL
      // requires.
      const auto [n, ec] = co_await retry([&] { return SSL_write(ssl_, part.data() + done, capped(part.size() - done)); });
      if (ec) co_return ioResult{ec, sent};
      done += static_cast<std::size_t>(n);
      sent += static_cast<std::size_t>(n);
    }
  }
  co_return ioResult{error_code(), sent};
}

// Tries to read one byte without waiting; only WANT_READ means an open connection with nothing to
// deliver. A byte that does arrive is consumed, so the stream cannot be read on after false.
bool opensslSocket::quiet() {
  if (fatal_ || !socket_.is_open()) return false;
  char probe;
  startStep();
  const int n = SSL_read(ssl_, &probe, 1);
  if (tooChatty() || n > 0) return false;
  const bool nothing = SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
  if (!nothing) failure(n);
  ERR_clear_error();
  return nothing;
}

} // namespace quenvar::api
