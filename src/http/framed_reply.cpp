#include "http/framed_reply.hpp"

#include "http/http_date.hpp"

#include <boost/beast/http/status.hpp>

#include <array>
#include <charconv>

namespace quenvar::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string_view reasonPhrase(int status) {
  return boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
}

// A value with a line break in it would end the field early and let the rest
// pass as a header of its own.
void appendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
}

bool isFramingField(std::string_view name) {
  return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding");
}

std::string chunkSizeLine(std::size_t n) {
  std::array<char, 24> digits{};
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n, 16).ptr;
  std::string line(digits.data(), end);
  line += "\r\n";
  return line;
}

} // namespace

framedReply::framedReply(byteSink& sink, replyContext context)
    : sink_(sink), context_(context), keepAlive_(context.keepAlive) {}

void framedReply::writeHeader(int status) {
  if (status_ != 0) return;
  // Three digits are all a status line can carry.
  status_ = (status >= 100 && status <= 999) ? status : 500;
  sentHeader_ = header_;
}

bool framedReply::bodyAllowed() const {
  return !context_.headRequest && status_ >= 200 && status_ != 204 && status_ != 304;
}

std::string framedReply::headBytes(bool withLength, std::size_t length) {
  if (auto c = sentHeader_.get("Connection"); c && equalsIgnoreCase(*c, "close")) keepAlive_ = false;

  std::string head;
  head.reserve(160);
  head += context_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status_);
  head += ' ';
  auto reason = reasonPhrase(status_);
  if (reason == "<unknown-status>") reason = {};
  head += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
  head += "\r\n";
  for (const auto& [name, value] : sentHeader_.fields()) {
    if (isFramingField(name)) continue;
    head += name;
    head += ": ";
    appendFieldValue(head, value);
    head += "\r\n";
  }
  if (!sentHeader_.has("Date")) {
    head += "Date: ";
    head += currentHttpDate();
    head += "\r\n";
  }
  const bool mayHaveBody = status_ >= 200 && status_ != 204 && status_ != 304;
  if (withLength && mayHaveBody) {
    head += "Content-Length: ";
    head += std::to_string(length);
    head += "\r\n";
  } else if (chunked_) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (!sentHeader_.has("Connection")) {
    if (!keepAlive_ && context_.version >= 11) head += "Connection: close\r\n";
    if (keepAlive_ && context_.version < 11) head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

asio::awaitable<error_code> framedReply::write(std::string_view bytes) {
  if (failed_) co_return failed_;
  if (status_ == 0) writeHeader(200);
  if (committed_) co_return co_await sendChunk(bytes);
  gathered_.append(bytes);
  if (gathered_.size() >= gatherLimit) co_return co_await commitStreaming();
  co_return error_code{};
}

asio::awaitable<error_code> framedReply::commitStreaming() {
  chunked_ = context_.version >= 11;
  if (!chunked_) keepAlive_ = false; // the body ends where the connection does
  std::string head = headBytes(false, 0);
  std::string body = std::move(gathered_);
  gathered_ = {};
  committed_ = true;
  const std::string sizeLine = chunkSizeLine(body.size());
  std::array<std::string_view, 4> pieces{head, {}, {}, {}};
  std::size_t count = 1;
  if (bodyAllowed()) {
    if (chunked_) pieces[count++] = sizeLine;
    pieces[count++] = body;
    if (chunked_) pieces[count++] = "\r\n";
  }
  failed_ = co_await sink_.send(std::span(pieces.data(), count));
  co_return failed_;
}

asio::awaitable<error_code> framedReply::sendChunk(std::string_view bytes) {
  if (bytes.empty() || !bodyAllowed()) co_return error_code{};
  if (!chunked_) {
    std::array<std::string_view, 1> pieces{bytes};
    failed_ = co_await sink_.send(pieces);
    co_return failed_;
  }
  const std::string sizeLine = chunkSizeLine(bytes.size());
  std::array<std::string_view, 3> pieces{sizeLine, bytes, "\r\n"};
  failed_ = co_await sink_.send(pieces);
  co_return failed_;
}

asio::awaitable<error_code> framedReply::finish() {
  if (failed_) co_return failed_;
  if (status_ == 0) writeHeader(200);
  if (committed_) {
    if (chunked_ && bodyAllowed()) {
      std::array<std::string_view, 1> last{"0\r\n\r\n"};
      failed_ = co_await sink_.send(last);
    }
    co_return failed_;
  }
  committed_ = true;
  std::string head = headBytes(true, gathered_.size());
  std::array<std::string_view, 2> pieces{head, gathered_};
  failed_ = co_await sink_.send(std::span(pieces.data(), bodyAllowed() && !gathered_.empty() ? 2 : 1));
  co_return failed_;
}

} // namespace quenvar::http
