#include "api/upstream/wire/reply_reader.hpp"

#include "api/upstream/upstream_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <optional>
#include <string>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using boost::system::result;

// What a reply may hold that the parser has not taken yet: its head, a
// chunk-size line with its extensions, or its trailer section. Beast's parser
// waits for each of these whole, and only the head has a limit of its own.
constexpr std::size_t unparsedLimit = 64 * 1024;
constexpr std::uint32_t headLimit = unparsedLimit;
constexpr std::size_t headReadSize = 8 * 1024;
// Taken only once a body is read from the connection: a reply that came
// whole with its head, or has no body, never needs it.
constexpr std::size_t bodyReadSize = 256 * 1024;

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// Keeps the head's fields as they came and points at each body piece inside
// the receive buffer instead of copying it.
class replyParser final : public http::basic_parser<false> {
public:
  replyParser() {
    eager(false); // one step per put(), so each body piece is seen before the next
    header_limit(headLimit);
    body_limit(boost::none); // the callers bound what they keep
  }

  int status = 0;
  headerFields fields;
  std::string_view piece;

private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    if (!is_header_done()) fields.emplace_back(std::string(view(name)), std::string(view(value))); // not trailers
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    piece = view(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    piece = view(body);
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

} // namespace

struct replyReader::parsing {
  beast::flat_buffer buffer;
  std::optional<replyParser> parser;
  // Bytes at the front of buffer already parsed (the last piece, and the
  // framing parsed after it), consumed at the next read.
  std::size_t handedOver = 0;
  bool excess = false; // bytes came after the body
  error_code pending;  // a framing error found ahead, for the next read

  // Parses what is buffered; a piece, if one came, is left in parser->piece.
  error_code parseBuffered() {
    parser->piece = {};
    error_code ec;
    const auto used = parser->put(buffer.data(), ec);
    if (parser->piece.empty()) {
      buffer.consume(used);
    } else {
      handedOver = used;
      parseFramingAhead();
    }
    return ec;
  }

  // After a piece of a chunked body, the chunk framing already buffered
  // behind it is parsed at once, so the end of the body is known while its
  // last piece is still being read. One step from a chunk boundary parses
  // a chunk header or the last chunk and never a piece: the piece's bytes
  // stay where they are.
  void parseFramingAhead() {
    if (!parser->chunked() || parser->is_done() || buffer.size() == handedOver) return;
    const auto rest = asio::buffer(buffer.data() + handedOver);
    const auto piece = parser->piece;
    error_code ec;
    const auto used = parser->put(rest, ec);
    parser->piece = piece;
    if (ec && ec != http::error::need_more)
      pending = ec;
    else
      handedOver += used;
  }

  bool wholeAndAlone() const {
    return parser && parser->is_done() && !excess && buffer.size() == handedOver;
  }
};

replyReader::replyReader(std::shared_ptr<upstreamConnection> connection)
    : connection_(std::move(connection)), parsing_(std::make_unique<parsing>()) {}

replyReader::~replyReader() = default;

// A peer that broke the protocol under the reply (TLS) is a bad reply at any
// step; any other failed read is the step's own.
error_code replyReader::failure(error_code got, upstreamError otherwise) const {
  if (connection_ && connection_->expired()) return upstreamError::timedOut;
  return got == upstreamError::badReply ? got : error_code(otherwise);
}

asio::awaitable<result<receivedHead>> replyReader::readHead() {
  auto& p = *parsing_;
  for (;;) {
    auto& parser = p.parser.emplace();
    while (!parser.is_header_done()) {
      if (p.buffer.size() > 0) {
        const auto used = p.buffer.size();
        const auto ec = p.parseBuffered();
        if (parser.is_header_done()) break;
        if (ec && ec != http::error::need_more) co_return error_code(upstreamError::badReply);
        if (!ec && p.buffer.size() < used) continue;
      }
      if (p.buffer.size() >= unparsedLimit) co_return error_code(upstreamError::badReply);
      const auto into = p.buffer.prepare(std::min(headReadSize, unparsedLimit - p.buffer.size()));
      const auto [ec, n] = co_await connection_->readSome(into);
      if (ec) co_return failure(ec, upstreamError::badReply);
      p.buffer.commit(n);
    }
    // Interim heads (100 Continue and the like) precede the real one.
    if (parser.status >= 200 || parser.status < 100) break;
  }
  co_return receivedHead{p.parser->status, std::move(p.parser->fields)};
}

asio::awaitable<result<std::string_view>> replyReader::readSome() {
  auto& p = *parsing_;
  auto& parser = *p.parser;
  p.buffer.consume(p.handedOver);
  p.handedOver = 0;
  for (;;) {
    if (p.pending) co_return error_code(upstreamError::badReply);
    if (parser.is_done()) {
      if (p.buffer.size() > 0 && !p.excess) {
        p.excess = true;
        // A Content-Length body followed by more bytes is too long; past
        // chunks there is nothing to measure.
        if (parser.content_length()) {
          p.handedOver = p.buffer.size();
          co_return std::string_view(static_cast<const char*>(p.buffer.data().data()), p.buffer.size());
        }
      }
      co_return std::string_view();
    }
    if (!connection_) co_return error_code(upstreamError::readFailed);
    if (p.buffer.size() > 0) {
      const auto used = p.buffer.size();
      const auto ec = p.parseBuffered();
      if (!parser.piece.empty()) co_return parser.piece;
      if (ec && ec != http::error::need_more) co_return error_code(upstreamError::badReply);
      if (!ec && (p.buffer.size() < used || parser.is_done())) continue;
    }
    // What is buffered now is framing the parser is waiting to see whole.
    const auto unparsed = p.buffer.size();
    if (unparsed >= unparsedLimit) co_return error_code(upstreamError::badReply);
    const auto into = p.buffer.prepare(unparsed > 0 ? unparsedLimit - unparsed : bodyReadSize);
    const auto [ec, n] = co_await connection_->readSome(into);
    if (ec == asio::error::eof && !connection_->expired()) {
      error_code cut;
      parser.put_eof(cut);
      if (cut) co_return error_code(upstreamError::readFailed);
      continue;
    }
    if (ec) co_return failure(ec, upstreamError::readFailed);
    p.buffer.commit(n);
  }
}

std::shared_ptr<upstreamConnection> replyReader::finishFromReceived() {
  auto& p = *parsing_;
  if (!p.parser || p.pending) return nullptr;
  auto& parser = *p.parser;
  p.buffer.consume(p.handedOver);
  p.handedOver = 0;
  while (!parser.is_done() && p.buffer.size() > 0) {
    const auto used = p.buffer.size();
    const auto ec = p.parseBuffered();
    p.buffer.consume(p.handedOver);
    p.handedOver = 0;
    if ((ec && ec != http::error::need_more) || p.pending || p.buffer.size() == used) break;
  }
  return releaseIfComplete();
}

std::shared_ptr<upstreamConnection> replyReader::releaseIfComplete() {
  if (!connection_ || !parsing_->wholeAndAlone() || !parsing_->parser->keep_alive() || connection_->expired())
    return nullptr;
  return std::exchange(connection_, nullptr);
}

} // namespace quenvar::api
