#include "support/upstream_connection.hpp"

#include "support/reply_encoder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <variant>

namespace quenvar::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using ending = scriptedReply::ending;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// The analysis POST carries a whole page.
constexpr std::uint64_t bodyLimit = std::uint64_t{1} << 30;
constexpr std::uint32_t headerLimit = 64 * 1024;
// Bytes a pause takes in ahead of the next request before it stops watching.
constexpr std::size_t watchLimit = 1 << 20;

template <class Stream>
asio::awaitable<bool> writeAll(Stream& stream, const std::string& bytes) {
  if (bytes.empty()) co_return true;
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(bytes), tuple);
  co_return !error;
}

// Waits for delay while reading whatever the client sends meanwhile into
// buffer, so a client that gives up ends the connection at once. False when
// the client went away or the fixture stops.
template <class Stream>
asio::awaitable<bool> pause(Stream& stream, beast::flat_buffer& buffer, connectionControl& control,
                            std::chrono::milliseconds delay) {
  control.timer.expires_after(delay);
  while (!control.stopped) {
    if (buffer.size() >= watchLimit) {
      auto [error] = co_await control.timer.async_wait(tuple);
      co_return !error && !control.stopped;
    }
    // The timer keeps its expiry when the read wins and cancels its wait.
    auto first = co_await (control.timer.async_wait(tuple) || stream.async_read_some(buffer.prepare(4096), tuple));
    if (first.index() == 0) co_return !std::get<0>(std::get<0>(first)) && !control.stopped;
    auto [error, received] = std::get<1>(first);
    if (error) co_return false;
    buffer.commit(received);
  }
  co_return false;
}

// Sends nothing more and reads until the client or the fixture closes.
template <class Stream>
asio::awaitable<void> stall(Stream& stream) {
  char scratch[4096];
  for (;;) {
    auto [error, received] = co_await stream.async_read_some(asio::buffer(scratch), tuple);
    if (error) co_return;
  }
}

// Writes what is gathered before each pause and after each generated chunk,
// so a slow reader holds the generator back.
template <class Stream>
asio::awaitable<bool> sendReply(Stream& stream, beast::flat_buffer& buffer, const scriptedReply& reply,
                                replyEncoder& encoder, connectionControl& control) {
  if (reply.headDelay.count() > 0 && !co_await pause(stream, buffer, control, reply.headDelay)) co_return false;
  std::string out = encoder.head();
  for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
    if (reply.pieces[i].delayBefore.count() > 0) {
      if (!co_await writeAll(stream, out)) co_return false;
      out.clear();
      if (!co_await pause(stream, buffer, control, reply.pieces[i].delayBefore)) co_return false;
    }
    out += encoder.piece(i);
  }
  while (auto chunk = encoder.generated()) {
    out += *chunk;
    if (!co_await writeAll(stream, out)) co_return false;
    out.clear();
  }
  if (reply.end == ending::complete) out += encoder.finish();
  co_return co_await writeAll(stream, out);
}

// Sends close_notify without waiting long for the peer's: an idle client
// answers none until it reads again.
asio::awaitable<void> sayGoodbye(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

asio::awaitable<void> sayGoodbye(asio::ssl::stream<tcp::socket>& stream) {
  asio::steady_timer enough(stream.get_executor(), std::chrono::milliseconds(100));
  auto shutting = stream.async_shutdown(tuple);
  auto waiting = enough.async_wait(tuple);
  auto first = std::move(shutting) || std::move(waiting);
  co_await std::move(first);
}

// False when the connection is to end here. Each co_await stands alone:
// g++ 12 miscompiles one inside a condition here.
template <class Stream>
asio::awaitable<bool> actWhileIdle(Stream& stream, beast::flat_buffer& buffer, const scriptedReply::whileIdle& act,
                                   connectionControl& control) {
  if (buffer.size() == 0) {
    const bool waited = co_await pause(stream, buffer, control, act.after);
    if (!waited) co_return false;
  }
  // A request that came first is served as usual.
  if (buffer.size() > 0) co_return true;
  const bool sent = co_await writeAll(stream, act.bytes);
  if (!sent || act.closes) {
    if (sent) co_await sayGoodbye(stream);
    co_return false;
  }
  co_return true;
}

recordedRequest recordOf(const http::request<http::string_body>& message, bool tls) {
  recordedRequest request{std::string(message.method_string()), std::string(message.target()), {}, message.body(), tls};
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  return request;
}

template <class Stream>
asio::awaitable<void> serveRequests(Stream& stream, bool tls, replySource& source, connectionControl& control) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(bodyLimit);
    auto [headError, headBytes] = co_await http::async_read_header(stream, buffer, parser, tuple);
    // On TLS the end of the stream between requests is a close_notify; a cut
    // reads as stream_truncated.
    if (tls && headError == http::error::end_of_stream) control.clientSaidGoodbye = true;
    if (headError || control.stopped) co_return;
    // A client that asks first (curl does for large bodies) sends the body
    // only after this or after a wait of its own.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue") &&
        !co_await writeAll(stream, std::string("HTTP/1.1 100 Continue\r\n\r\n")))
      co_return;
    if (!parser.is_done()) {
      auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, tuple);
      if (bodyError || control.stopped) co_return;
    }
    const bool keepAlive = parser.get().keep_alive();
    const scriptedReply reply = source.answer(recordOf(parser.get(), tls));
    if (reply.end == ending::noReply) co_return;
    replyEncoder encoder(reply, keepAlive);
    if (!co_await sendReply(stream, buffer, reply, encoder, control)) co_return;
    if (reply.end == ending::stall) {
      co_await stall(stream);
      co_return;
    }
    if (reply.end == ending::abruptClose || !keepAlive || encoder.closesConnection()) co_return;
    if (reply.thenWhileIdle) {
      const bool goesOn = co_await actWhileIdle(stream, buffer, *reply.thenWhileIdle, control);
      if (!goesOn) co_return;
    }
  }
}

void closeSocket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

} // namespace

void connectionControl::stop() {
  stopped = true;
  timer.cancel();
  if (socket) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
}

asio::awaitable<void> servePlainConnection(tcp::socket socket, replySource& source, connectionControl& control) {
  control.socket = &socket;
  if (!control.stopped) co_await serveRequests(socket, false, source, control);
  closeSocket(socket);
  control.socket = nullptr;
}

asio::awaitable<void> serveTlsConnection(tcp::socket socket, asio::ssl::context& context, replySource& source,
                                         connectionControl& control) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
  control.socket = &stream.next_layer();
  if (!control.stopped) {
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
    if (!error && !control.stopped) co_await serveRequests(stream, true, source, control);
  }
  closeSocket(stream.next_layer());
  control.socket = nullptr;
}

} // namespace quenvar::test
