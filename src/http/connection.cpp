#include "http/connection.hpp"

#include "http/framed_reply.hpp"
#include "http/request_head_parser.hpp"
#include "http/stock_replies.hpp"
#include "platform/std_logger.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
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

// Serves one request whose head has been read; true when the connection may
// carry another one.
asio::awaitable<bool> serveRequest(tcp::socket& socket, beast::flat_buffer& buffer, requestHeadParser& parser,
                                   const handler& h) {
  request r;
  parser.describe(r);
  const bool bodyPending = !parser.is_done();
  const auto length = parser.content_length();
  // A body we would not read whole is not waited for: the connection ends
  // after the reply instead.
  const bool skippable = !bodyPending || (!expectsContinue(r) && (!length || *length <= unreadBodyLimit));
  socketSink sink(socket);
  framedReply w(sink, {r.version, r.method == "HEAD", parser.keep_alive() && skippable});

  auto url = parseRequestTarget(r.method, r.target);
  if (!url) {
    co_await replyUnreadable(w, 400);
  } else if (r.method == "OPTIONS" && url->kind == requestTarget::form::asterisk) {
    w.writeHeader(200);
  } else {
    r.url = std::move(*url);
    co_await h(w, r);
  }
  if (co_await w.finish()) co_return false;
  if (!w.keepAlive()) co_return false;
  if (bodyPending) co_return co_await skipBody(socket, buffer, parser);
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
asio::awaitable<void> lingeringClose(tcp::socket& socket) {
  constexpr std::size_t lingerLimit = 256 * 1024;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto junk = std::make_unique<std::array<char, 4096>>();
  for (std::size_t read = 0; read < lingerLimit;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(*junk), useTuple);
    if (ec) break;
    read += n;
  }
  socket.close(ignored);
}

asio::awaitable<void> connectionLoop(tcp::socket& socket, const handler& h) {
  beast::flat_buffer buffer(requestHeadLimit + 65536);
  for (;;) {
    auto parser = std::make_unique<requestHeadParser>(requestHeadLimit);
    auto [ec, n] = co_await beast::http::async_read_header(socket, buffer, *parser, useTuple);
    if (ec && isParseError(ec)) {
      co_await answerUnreadable(socket, ec);
      co_return co_await lingeringClose(socket);
    }
    if (ec) co_return;
    if (!co_await serveRequest(socket, buffer, *parser, h)) co_return co_await lingeringClose(socket);
    // A large head grew the buffer; an idle connection keeps only a small one.
    if (buffer.size() == 0 && buffer.capacity() > 4096) buffer.shrink_to_fit();
  }
}

} // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const handler& h) {
  try {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored); // the sink's first try must not block
    co_await connectionLoop(socket, h);
  } catch (const std::exception& e) {
    error_code ignored;
    auto remote = socket.remote_endpoint(ignored);
    platform::logLine(std::string("http: panic serving ") + remote.address().to_string() + ":" +
                      std::to_string(remote.port()) + ": " + e.what());
  }
}

} // namespace quenvar::http
