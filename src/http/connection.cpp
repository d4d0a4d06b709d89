#include "http/connection.hpp"

#include "http/framed_reply.hpp"
#include "http/head_read_size.hpp"
#include "http/request_framing.hpp"
#include "http/request_head_parser.hpp"
#include "http/stock_replies.hpp"
#include "platform/std_logger.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <chrono>
#include <memory>

namespace quenvar::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// A request body the handler left unread is skipped up to this size so the
// connection can serve the next request; past it the connection is closed.
constexpr std::uint64_t unreadBodyLimit = 256 * 1024;
// How long a read that completed waits between looks at a hand-over that
// the stopper or the read's starter has not finished yet.
constexpr std::chrono::microseconds handOverPause{100};

// Sends at once when the socket takes the bytes, which it nearly always
// does: only what it cannot take goes through an asynchronous write, so a
// reply does not wait a turn of the event loop behind every ready connection.
class socketSink final : public byteSink {
public:
  explicit socketSink(tcp::socket& socket) : socket_(socket) {}
  asio::awaitable<error_code> send(std::span<const std::string_view> pieces) override {
    std::array<asio::const_buffer, 8> buffers;
    std::size_t n = 0;
    for (auto p : pieces) buffers[n++] = asio::buffer(p.data(), p.size());
    std::span<asio::const_buffer> rest(buffers.data(), n);
    error_code ec;
    std::size_t sent = socket_.write_some(rest, ec);
    if (ec && ec != asio::error::would_block) co_return ec;
    while (!rest.empty() && sent >= rest.front().size()) {
      sent -= rest.front().size();
      rest = rest.subspan(1);
    }
    if (rest.empty()) co_return error_code{};
    rest.front() += sent;
    auto [failed, written] = co_await asio::async_write(socket_, rest, useTuple);
    co_return failed;
  }

private:
  tcp::socket& socket_;
};

bool isParseError(const error_code& ec) {
  return ec.category() == error_code(beast::http::error::header_limit).category() &&
         ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
}

bool expectsContinue(const request& r) {
  auto e = r.header("Expect");
  return e && equalsIgnoreCase(*e, "100-continue");
}

// Skips what is left of the request body, so the next request can be read.
asio::awaitable<bool> skipBody(tcp::socket& socket, beast::flat_buffer& buffer, requestHeadParser& parser) {
  parser.limitSkippedBody(unreadBodyLimit);
  auto [ec, n] = co_await beast::http::async_read(socket, buffer, parser, useTuple);
  co_return !ec;
}

struct readResult {
  error_code ec;
  std::size_t bytes = 0;
  bool closed = false; // a shutdown ended the wait: close without a word
};

// Settles a read the stopper may end once it has completed: `done(ec, n,
// closed)` runs when the socket is the waiter's again, or, with closed set,
// once the stopper has ended the wait. The stopper or the read's starter
// lets go within a few instructions, unless its thread was preempted there:
// one turn of the event loop, then short sleeps rather than a spin that
// competes with it for the processor.
template <typename Done>
void settleRead(liveConnection& c, Done done, error_code ec, std::size_t n, bool firstLook) {
  const auto after = c.state.endWait();
  if (after != connectionState::afterWait::retry) {
    return std::move(done)(ec, n, after == connectionState::afterWait::closed);
  }
  auto again = [&c, done = std::move(done), ec, n]() mutable { settleRead(c, std::move(done), ec, n, false); };
  if (firstLook) return asio::post(c.socket.get_executor(), std::move(again));
  auto pause = std::make_shared<asio::steady_timer>(c.socket.get_executor(), handOverPause);
  pause->async_wait([pause, again = std::move(again)](error_code) mutable { again(); });
}

// The completion of a read the stopper may end. It continues the
// connection's own chain of work: marked so, a read that finds its bytes
// already there completes on the thread that started it once that thread is
// done, rather than at once on another io thread while its starter has yet
// to mark it as started (which would send it through settleRead's pauses).
template <typename Done>
struct readSettler {
  liveConnection& c;
  Done done;
  void operator()(error_code ec, std::size_t n) { settleRead(c, std::move(done), ec, n, true); }
  friend bool asio_handler_is_continuation(readSettler*) { return true; }
};

// One read that a graceful shutdown may end: `idle` for a wait between
// requests, otherwise for more of the first request's head. `done` must
// keep the connection alive; the hand-over with the stopper is
// connectionState's.
template <typename Buffers, typename Done>
void startInterruptibleRead(liveConnection& c, const Buffers& buffers, bool idle, Done done) {
  c.state.beginWait(idle);
  // Once the read has started it may complete on another thread; the
  // connection stays until armed() has run, since settleRead waits for it.
  connectionState& state = c.state;
  c.socket.async_read_some(buffers, readSettler<Done>{c, std::move(done)});
  state.armed();
}

template <typename Buffers>
asio::awaitable<readResult> interruptibleRead(liveConnection& c, Buffers buffers, bool idle) {
  auto [ec, n, closed] = co_await asio::async_initiate<decltype(useTuple), void(error_code, std::size_t, bool)>(
      [&c, &buffers, idle](auto handler) { startInterruptibleRead(c, buffers, idle, std::move(handler)); },
      useTuple);
  co_return readResult{ec, closed ? 0 : n, closed};
}

// Waits for bytes that the socket does not hold yet.
asio::awaitable<readResult> readWhenReady(liveConnection& c, asio::mutable_buffer space, bool interruptible) {
  if (interruptible) co_return co_await interruptibleRead(c, space, false);
  auto [ec, n] = co_await c.socket.async_read_some(space, useTuple);
  co_return readResult{ec, n};
}

// Reads the next request head, once its first bytes are there. A new
// connection waits in reads a shutdown may end until its first head is
// whole; a kept-alive one's request is in progress from its first byte on.
// Parsing what is already buffered first spares a pipelined request a turn
// of the event loop.
asio::awaitable<readResult> readHead(liveConnection& c, beast::flat_buffer& buffer, requestHeadParser& parser,
                                     bool first) {
  for (;;) {
    if (buffer.size() != 0) {
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != beast::http::error::need_more && (ec || parser.is_header_done())) co_return readResult{ec};
    }
    const std::size_t size = nextHeadReadSize(buffer.capacity(), buffer.size(), buffer.max_size());
    if (size == 0) co_return readResult{beast::http::error::buffer_overflow};
    // What the socket already holds is taken without going round the event loop.
    const auto space = buffer.prepare(size);
    error_code ec;
    const std::size_t n = c.socket.read_some(space, ec);
    readResult got{ec, n};
    if (ec == asio::error::would_block) got = co_await readWhenReady(c, space, first);
    if (got.closed) co_return got;
    buffer.commit(got.bytes);
    if (got.ec == asio::error::eof) co_return readResult{beast::http::error::end_of_stream};
    if (got.ec) co_return got;
  }
}

// Serves one request whose head has been read; true when the connection may
// carry another one.
asio::awaitable<bool> serveRequest(liveConnection& c, beast::flat_buffer& buffer, requestHeadParser& parser,
                                   const handler& h) {
  request r;
  parser.describe(r);
  const bool bodyPending = !parser.is_done();
  const auto length = parser.content_length();
  // A body we would not read whole is not waited for: the connection ends
  // after the reply instead.
  const bool skippable = !bodyPending || (!expectsContinue(r) && (!length || *length <= unreadBodyLimit));
  socketSink sink(c.socket);
  framedReply w(sink, {r.version, r.method == "HEAD", parser.keep_alive() && skippable, c.registry.drainingFlag()});

  auto url = parseRequestTarget(r.method, r.target);
  if (const auto refusal = framingRefusal(r)) {
    // The stock reply closes the connection: what follows this head cannot
    // be told from its body, so none of it is read as a request.
    co_await replyUnreadable(w, *refusal);
  } else if (!url) {
    co_await replyUnreadable(w, 400);
  } else if (r.method == "OPTIONS" && url->kind == requestTarget::form::asterisk) {
    w.writeHeader(200);
  } else {
    r.url = std::move(*url);
    co_await h(w, r);
  }
  if (co_await w.finish()) co_return false;
  // A shutdown that began after the head went out still ends the connection.
  if (!w.keepAlive() || c.registry.draining()) co_return false;
  if (bodyPending) co_return co_await skipBody(c.socket, buffer, parser);
  co_return true;
}

asio::awaitable<void> answerUnreadable(tcp::socket& socket, const error_code& ec) {
  const bool tooLarge = ec == beast::http::error::header_limit || ec == beast::http::error::buffer_overflow;
  socketSink sink(socket);
  framedReply w(sink, {11, false, false});
  co_await replyUnreadable(w, tooLarge ? 431 : 400);
  co_await w.finish();
}

// Half-closes and reads what the caller still sends until it closes too, so
// that unread input does not turn the close into a reset that destroys the
// reply before the caller has read it. At most a bounded amount is read.
// The reply is out, so a shutdown treats the connection as idle.
asio::awaitable<void> lingeringClose(liveConnection& c) {
  constexpr std::size_t lingerLimit = 256 * 1024;
  error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto junk = std::make_unique<std::array<char, 4096>>();
  for (std::size_t read = 0; read < lingerLimit;) {
    const auto got = co_await interruptibleRead(c, asio::buffer(*junk), true);
    if (got.closed || got.ec) break;
    read += got.bytes;
  }
  c.socket.close(ignored);
}

void logPanic(tcp::socket& socket, const std::exception& e) {
  error_code ignored;
  auto remote = socket.remote_endpoint(ignored);
  platform::logLine(std::string("http: panic serving ") + remote.address().to_string() + ":" +
                    std::to_string(remote.port()) + ": " + e.what());
}

asio::awaitable<void> serveRequests(std::unique_ptr<liveConnection> c, const handler& h, bool first,
                                    std::size_t arrived);

// Between requests a connection is no coroutine: it waits in a read into the
// small landing area inside the connection, and only the first bytes'
// arrival starts the coroutine that serves the request. So an idle
// connection holds its socket, its registry entry and that read; no frame,
// read buffer or parser. A short request lands whole, so reading it takes
// one system call.
void awaitNextRequest(std::unique_ptr<liveConnection> c, const handler& h, bool first) {
  liveConnection& waiting = *c;
  startInterruptibleRead(waiting, asio::buffer(waiting.landing), !first,
                         [c = std::move(c), &h, first](error_code ec, std::size_t n, bool closed) mutable {
                           if (closed || ec) return; // the connection closes as c goes
                           auto executor = c->socket.get_executor();
                           asio::co_spawn(executor, serveRequests(std::move(c), h, first, n),
                                          [](std::exception_ptr) {});
                         });
}

// Serves requests from the one whose first bytes the wait has read, for as
// long as pipelined bytes are buffered; then waits for the next outside the
// coroutine, having let go of the buffer and the parser.
asio::awaitable<void> serveRequests(std::unique_ptr<liveConnection> c, const handler& h, bool first,
                                    std::size_t arrived) {
  // co_spawn hands its completion to a later turn of the event loop, waking
  // an idle io thread for it, unless the coroutine has been resumed by an
  // operation; a dispatch from the io thread resumes it at once, without a
  // system call.
  co_await asio::dispatch(c->socket.get_executor(), asio::use_awaitable);
  try {
    beast::flat_buffer buffer(requestHeadLimit + 65536);
    // Taken at the size of a first read, so the rest of the head fits without a copy.
    buffer.commit(asio::buffer_copy(buffer.prepare(nextHeadReadSize(0, 0, buffer.max_size())),
                                    asio::buffer(c->landing, arrived)));
    for (;; first = false) {
      auto parser = std::make_unique<requestHeadParser>(requestHeadLimit);
      const auto head = co_await readHead(*c, buffer, *parser, first);
      if (head.closed) co_return;
      if (head.ec && isParseError(head.ec)) {
        co_await answerUnreadable(c->socket, head.ec);
        co_return co_await lingeringClose(*c);
      }
      if (head.ec) co_return;
      if (!co_await serveRequest(*c, buffer, *parser, h)) co_return co_await lingeringClose(*c);
      if (buffer.size() == 0) break;
    }
  } catch (const std::exception& e) {
    logPanic(c->socket, e);
    co_return;
  }
  awaitNextRequest(std::move(c), h, false);
}

} // namespace

liveConnection::liveConnection(tcp::socket s, connectionRegistry& r) : socket(std::move(s)), registry(r) {
  acceptedSecond = steadySecond();
  registry.add(*this);
}

liveConnection::~liveConnection() {
  // Out of the stopper's reach before the socket goes.
  registry.remove(*this);
  error_code ignored;
  socket.close(ignored);
}

void liveConnection::interruptWait() {
  error_code ignored; // a read that has already completed has nothing to cancel
  socket.cancel(ignored);
}

void serveConnection(std::unique_ptr<liveConnection> c, const handler& h) {
  error_code ignored;
  c->socket.set_option(tcp::no_delay(true), ignored);
  c->socket.non_blocking(true, ignored); // the sink's first try must not block
  awaitNextRequest(std::move(c), h, true);
}

} // namespace quenvar::http
