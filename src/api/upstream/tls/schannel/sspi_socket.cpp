#include "api/upstream/tls/schannel/sspi_socket.hpp"

#include "api/upstream/upstream_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using sspi::status;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

error_code broken() { return make_error_code(boost::system::errc::protocol_error); }
// The connection ended without the peer's close_notify.
error_code truncated() { return make_error_code(boost::system::errc::connection_aborted); }

} // namespace

sspiSocket::sspiSocket(tcp::socket& socket, std::unique_ptr<sspi::calls> calls, blockingPool& checks,
                       std::chrono::steady_clock::time_point deadline)
    : socket_(socket), calls_(std::move(calls)), checks_(checks), deadline_(deadline), in_(inputLimit) {}

sspiSocket::~sspiSocket() = default;

error_code sspiSocket::fail(error_code ec) {
  if (!fatal_) fatal_ = ec;
  return fatal_;
}

void sspiSocket::dropFront(std::size_t n) {
  n = std::min(n, held_);
  if (n > 0 && n < held_) std::memmove(in_.data(), in_.data() + n, held_ - n);
  held_ -= n;
}

std::size_t sspiSocket::room() const {
  const std::size_t free = in_.size() - held_;
  return stepOpen_ ? std::min(free, stepAllowance - std::min(stepRead_, stepAllowance)) : free;
}

// An open step is given everything held once more has come: what it asked
// for follows what it was given.
void sspiSocket::took(std::size_t n) {
  held_ += n;
  if (!stepOpen_) return;
  stepRead_ += n;
  stepGiven_ = held_;
  stepWaiting_ = false;
}

asio::awaitable<error_code> sspiSocket::receive() {
  if (room() == 0) co_return fail(upstreamError::badReply);
  const auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data() + held_, room()), awaitTuple);
  if (ec) co_return ec;
  took(n);
  co_return error_code();
}

asio::awaitable<error_code> sspiSocket::finishStep() {
  while (stepOpen_ && !fatal_) {
    if (!stepWaiting_) {
      runStep();
      continue;
    }
    if (const auto ec = co_await receive()) co_return fail(ec == asio::error::eof ? truncated() : ec);
  }
  co_return fatal_;
}

asio::awaitable<error_code> sspiSocket::send(const std::string& bytes) {
  const auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), awaitTuple);
  co_return ec;
}

asio::awaitable<error_code> sspiSocket::negotiate() {
  bool askedForCertificate = false;
  for (;;) {
    const std::size_t given = held_;
    auto step = calls_->initialize(given ? in_.data() : nullptr, given);
    if (!step.output.empty()) {
      if (const auto ec = co_await send(step.output)) co_return ec;
    }
    switch (step.result) {
    case status::ok:
      // Bytes left over are records for DecryptMessage, not the handshake's.
      dropFront(given - std::min(step.unused, given));
      co_return error_code();
    case status::continueNeeded:
      dropFront(given - std::min(step.unused, given));
      // Bytes left over are the start of the next message: given again
      // before anything more is read.
      if (held_ > 0 && held_ < given) continue;
      break;
    case status::incompleteMessage:
      break;
    case status::incompleteCredentials:
      // Asked for a client certificate: the same input again goes on
      // without one.
      if (askedForCertificate) co_return broken();
      askedForCertificate = true;
      continue;
    default:
      co_return broken();
    }
    if (const auto ec = co_await receive()) co_return ec;
  }
}

asio::awaitable<error_code> sspiSocket::handshake() {
  if (!calls_->acquireCredentials(true) && !calls_->acquireCredentials(false))
    co_return fail(upstreamError::connectFailed);
  if (const auto ec = co_await negotiate()) co_return fail(ec);
  protocol_ = calls_->negotiated();
  // The floor is checked here, not only asked of the credentials: not every
  // Schannel enforces the protocols SCH_CREDENTIALS disables. No session may
  // pass from an earlier connection, so a reconnected one is refused.
  if (protocol_ == sspi::protocol::older || calls_->resumed() || !co_await peerTrusted() || !calls_->sizes(sizes_) ||
      sizes_.maxMessage == 0)
    co_return fail(upstreamError::connectFailed);
  connected_ = true;
  co_return error_code();
}

asio::awaitable<bool> sspiSocket::peerTrusted() {
  struct verdict {
    explicit verdict(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake; // touched on the socket's executor only
    std::optional<bool> trusted;
  };
  const auto state = std::make_shared<verdict>(socket_.get_executor());
  // The check holds the calls, so the context outlives a check left behind.
  // What it fetches gets what is left of the call's budget when it starts,
  // after any wait for a thread (a millisecond at least: no time-out would
  // mean the system's own, far longer).
  const auto ticket = checks_.submit(
      "",
      [calls = calls_, deadline = deadline_](const std::string&) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return std::vector<std::string>(calls->peerTrusted(std::max(left, std::chrono::milliseconds(1))) ? 1 : 0);
      },
      [state, executor = socket_.get_executor()](std::vector<std::string> answer) {
        asio::post(executor, [state, trusted = !answer.empty()] {
          state->trusted = trusted;
          state->wake.cancel();
        });
      });
  while (!state->trusted && socket_.is_open()) {
    state->wake.expires_after(checkPoll);
    co_await state->wake.async_wait(awaitTuple);
  }
  co_return state->trusted.value_or(false) && socket_.is_open();
}

bool sspiSocket::countPostHandshake() {
  // TLS 1.2 has only the server's renegotiation to send here, which is
  // refused.
  if (++postHandshakeMessages_ > postHandshakeLimit || protocol_ != sspi::protocol::tls13) {
    fail(upstreamError::badReply);
    return false;
  }
  return true;
}

std::size_t sspiSocket::restOf(const sspi::decryptedRecord& record) const {
  const std::size_t unused = std::min(record.unused, held_);
  if (record.extraAt != sspi::extraAtEnd && record.extraAt <= held_ && unused <= held_ - record.extraAt)
    return record.extraAt;
  return held_ - unused;
}

bool sspiSocket::openRecord() {
  const auto record = calls_->decrypt(in_.data(), held_);
  const std::size_t rest = restOf(record);
  switch (record.result) {
  case status::ok:
    if (record.dataAt + record.dataSize > rest) {
      fail(broken());
      return false;
    }
    emptyRecord_ = record.dataSize == 0;
    if (emptyRecord_) {
      if (rest == 0) { // nothing was taken
        fail(broken());
        return false;
      }
      dropFront(rest);
      return held_ > 0;
    }
    plainAt_ = record.dataAt;
    plainLeft_ = record.dataSize;
    recordEnd_ = rest;
    return true;
  case status::incompleteMessage:
    if (held_ == in_.size()) fail(upstreamError::badReply);
    return false;
  case status::contextExpired:
    closed_ = true;
    return false;
  case status::renegotiate:
    if (!countPostHandshake()) return false;
    openStep(rest, std::min(record.unused, held_ - rest));
    return runStep();
  default:
    fail(broken());
    return false;
  }
}

// SECBUFFER_EXTRA may hold the message itself (the whole input, then) or
// only what follows it; either way it is what the step is given first, and
// whatever follows it is given too if the step asks for more.
void sspiSocket::openStep(std::size_t at, std::size_t size) {
  dropFront(at);
  stepOpen_ = true;
  stepWaiting_ = false;
  stepGiven_ = size;
  stepRead_ = 0;
}

bool sspiSocket::runStep() {
  for (;;) {
    auto step = calls_->initialize(stepGiven_ ? in_.data() : nullptr, stepGiven_);
    // Whatever it answers (a key update of our own) goes out before any
    // record of ours, and once.
    owed_ += step.output;
    const std::size_t given = stepGiven_;
    const std::size_t taken = given - std::min(step.unused, given);
    switch (step.result) {
    case status::ok:
      // What it left are records for DecryptMessage, followed by whatever
      // it was not given.
      dropFront(taken);
      stepOpen_ = false;
      return true;
    case status::continueNeeded:
      dropFront(taken);
      stepGiven_ = held_;
      if (held_ > 0 && (taken > 0 || held_ > given - taken)) continue;
      break;
    case status::incompleteMessage:
      if (given < held_) {
        stepGiven_ = held_;
        continue;
      }
      break;
    default:
      fail(broken());
      return false;
    }
    if (held_ == in_.size()) {
      fail(upstreamError::badReply);
      return false;
    }
    stepWaiting_ = true;
    return false;
  }
}

asio::awaitable<error_code> sspiSocket::payOwed() {
  if (owed_.empty()) co_return error_code();
  const std::string bytes = std::exchange(owed_, std::string());
  if (const auto ec = co_await send(bytes)) co_return fail(ec);
  co_return error_code();
}

std::size_t sspiSocket::handOut(char* into, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    if (plainLeft_ > 0) {
      const std::size_t n = std::min(plainLeft_, size - total);
      std::memcpy(into + total, in_.data() + plainAt_, n);
      plainAt_ += n;
      plainLeft_ -= n;
      total += n;
      if (plainLeft_ == 0) dropFront(recordEnd_);
      continue;
    }
    if (closed_ || fatal_) break;
    if (stepOpen_) {
      if (stepWaiting_ || !runStep()) break;
      continue;
    }
    if (held_ == 0 || !openRecord()) break;
  }
  return total;
}

asio::awaitable<tlsSocket::ioResult> sspiSocket::readSome(asio::mutable_buffer into) {
  if (fatal_) co_return ioResult{fatal_, 0};
  if (into.size() == 0) co_return ioResult{};
  for (;;) {
    const std::size_t n = handOut(static_cast<char*>(into.data()), into.size());
    // Plaintext already handed out is the caller's even when the answer
    // cannot go: the failure stays for the next step.
    if (const auto ec = co_await payOwed(); ec && n == 0) co_return ioResult{ec, 0};
    if (n > 0) co_return ioResult{error_code(), n};
    if (fatal_) co_return ioResult{fatal_, 0};
    if (closed_) co_return ioResult{asio::error::eof, 0};
    const auto ec = co_await receive();
    if (ec == asio::error::eof) {
      // Wine's Schannel reads the peer's close_notify as a record without
      // data; there the end of the stream right after one is a clean close.
      if (held_ == 0 && emptyRecord_ && !stepOpen_ && calls_->closeReadsAsEmptyRecord()) {
        closed_ = true;
        co_return ioResult{asio::error::eof, 0};
      }
      co_return ioResult{fail(truncated()), 0};
    }
    if (ec) co_return ioResult{fail(ec), 0};
  }
}

asio::awaitable<tlsSocket::ioResult> sspiSocket::writeAll(std::string_view head, std::string_view body) {
  if (fatal_) co_return ioResult{fatal_, 0};
  // Schannel encrypts nothing while a post-handshake step is open, and the
  // step's answer goes before our records.
  if (const auto ec = co_await finishStep()) co_return ioResult{ec, 0};
  if (const auto ec = co_await payOwed()) co_return ioResult{ec, 0};
  const std::array<std::string_view, 2> parts{head, body};
  std::size_t part = 0;
  std::size_t at = 0;
  std::size_t sent = 0;
  std::string plain;
  std::string record;
  for (;;) {
    plain.clear();
    while (plain.size() < sizes_.maxMessage && part < parts.size()) {
      const std::size_t take = std::min(parts[part].size() - at, sizes_.maxMessage - plain.size());
      plain.append(parts[part].substr(at, take));
      at += take;
      if (at == parts[part].size()) {
        ++part;
        at = 0;
      }
    }
    if (plain.empty()) co_return ioResult{error_code(), sent};
    if (!calls_->encrypt(plain, record)) co_return ioResult{fail(broken()), sent};
    const auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(record), awaitTuple);
    // A record that left in part may still have reached the peer whole.
    if (n > 0) sent += plain.size();
    if (ec) co_return ioResult{fail(ec), sent};
  }
}

sspiSocket::arrival sspiSocket::takeArrived() {
  if (room() == 0) return arrival::none;
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return arrival::ended;
  const std::size_t n = socket_.read_some(asio::buffer(in_.data() + held_, room()), ec);
  error_code ignored;
  socket_.non_blocking(false, ignored);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return arrival::none;
  if (ec) return arrival::ended;
  took(n);
  return arrival::some;
}

bool sspiSocket::sendNow(const std::string& bytes) {
  error_code ec;
  socket_.non_blocking(true, ec);
  std::size_t done = 0;
  while (!ec && done < bytes.size()) done += socket_.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
  error_code ignored;
  socket_.non_blocking(false, ignored);
  return done == bytes.size();
}

bool sspiSocket::quiet() {
  if (fatal_ || closed_ || emptyRecord_ || !connected_ || plainLeft_ > 0 || !socket_.is_open()) return false;
  for (;;) {
    const auto arrived = takeArrived();
    if (arrived == arrival::ended) return false;
    while (held_ > 0 || stepOpen_) {
      if (stepOpen_) {
        if (stepWaiting_ || !runStep()) break;
        continue;
      }
      const std::size_t before = held_;
      openRecord();
      // Data, or a close in either of its forms, condemns the connection.
      if (plainLeft_ > 0 || emptyRecord_ || fatal_ || closed_) return false;
      if (!stepOpen_ && held_ == before) break; // the rest of a record is still to come
    }
    if (fatal_) return false;
    if (!owed_.empty() && !sendNow(std::exchange(owed_, std::string()))) return false;
    // A step still open would hold the next request's records back.
    if (arrived == arrival::none) return !stepOpen_;
  }
}

void sspiSocket::sayGoodbye() {
  if (!connected_ || fatal_ || closed_ || stepOpen_ || !socket_.is_open()) return;
  connected_ = false;
  // A key update's answer goes before any record under the new keys.
  if (!owed_.empty() && !sendNow(std::exchange(owed_, std::string()))) return;
  const std::string token = calls_->shutdown();
  if (!token.empty()) sendNow(token);
}

} // namespace quenvar::api
