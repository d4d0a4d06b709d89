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
  const std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = out.find_first_of("\r\n", start); i != std::string::npos; i = out.find_first_of("\r\n", i + 1))
    out[i] = ' ';
}

void appendNumber(std::string& out, std::size_t n, int base = 10) {
  std::array<char, 24> digits{};
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n, base).ptr;
  out.append(digits.data(), end);
}

bool isFramingField(std::string_view name) {
  return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding");
}

std::string chunkSizeLine(std::size_t n) {
  std::string line;
  appendNumber(line, n, 16);
  line += "\r\n";
  return line;
}

} // namespace

framedReply::framedReply(byteSink& sink, replyContext context)
    : sink_(sink), context_(context), keepAlive_(context.keepAlive) {}

headerMap& framedReply::header() {
  if (status_ == 0) return header_;
  // Changes after the status are the handler's own business: give it a copy.
  if (!lateHeaderMade_) {
    lateHeader_ = header_;
    lateHeaderMade_ = true;
  }
  return lateHeader_;
}

void framedReply::writeHeader(int status) {
  if (status_ != 0) return;
  // Three digits are all a status line can carry.
  status_ = (status >= 100 && status <= 999) ? status : 500;
}

bool framedReply::bodyAllowed() const {
  return !context_.headRequest && status_ >= 200 && status_ != 204 && status_ != 304;
}

std::string framedReply::headBytes(bool withLength, std::size_t length) {
  if (auto c = header_.get("Connection"); c && equalsIgnoreCase(*c, "close")) keepAlive_ = false;
  if (context_.closing && context_.closing->load(std::memory_order_relaxed)) keepAlive_ = false;

  std::string head;
  head.reserve(160);
  head += context_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendNumber(head, static_cast<std::size_t>(status_));
  head += ' ';
  const auto reason = reasonPhrase(status_);
  if (reason == "<unknown-status>") {
    head += "status code ";
    appendNumber(head, static_cast<std::size_t>(status_));
  } else {
    head += reason;
  }
  head += "\r\n";
  header_.forEach([&head](std::string_view name, std::string_view value) {
    if (isFramingField(name)) return;
    head += name;
    head += ": ";
    appendFieldValue(head, value);
    head += "\r\n";
  });
  if (!header_.has("Date")) {
    head += "Date: ";
    head += currentHttpDate();
    head += "\r\n";
  }
  const bool mayHaveBody = status_ >= 200 && status_ != 204 && status_ != 304;
  // A HEAD reply may name only the length GET would get. When nothing was
  // composed for it (a handler may write its body for GET alone) that
  // length is not known here, so none is named.
  const bool lengthKnown = !context_.headRequest || length > 0;
  if (withLength && mayHaveBody && lengthKnown) {
    head += "Content-Length: ";
    appendNumber(head, length);
    head += "\r\n";
  } else if (chunked_) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (!header_.has("Connection")) {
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
  if (gatheredSize_ + bytes.size() >= gatherLimit) co_return co_await commitStreaming(bytes);
  std::copy(bytes.begin(), bytes.end(), gathered_.begin() + static_cast<std::ptrdiff_t>(gatheredSize_));
  gatheredSize_ += bytes.size();
  co_return error_code{};
}

// The head goes out with what was gathered and the write that reached the
// limit, as the first chunk.
asio::awaitable<error_code> framedReply::commitStreaming(std::string_view more) {
  chunked_ = context_.version >= 11;
  if (!chunked_) keepAlive_ = false; // the body ends where the connection does
  const std::string head = headBytes(false, 0);
  const std::string sizeLine = chunkSizeLine(gatheredSize_ + more.size());
  committed_ = true;
  std::array<std::string_view, 5> pieces{head};
  std::size_t count = 1;
  if (bodyAllowed()) {
    if (chunked_) pieces[count++] = sizeLine;
    pieces[count++] = std::string_view(gathered_.data(), gatheredSize_);
    pieces[count++] = more;
    if (chunked_) pieces[count++] = "\r\n";
  }
  gatheredSize_ = 0;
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

bool framedReply::abandon() {
  if (!committed_) {
    status_ = 0;
    gatheredSize_ = 0;
    lateHeaderMade_ = false;
    return true;
  }
  cut_ = true;
  keepAlive_ = false;
  return false;
}

asio::awaitable<error_code> framedReply::finish() {
  if (failed_) co_return failed_;
  if (status_ == 0) writeHeader(200);
  if (committed_) {
    if (chunked_ && bodyAllowed() && !cut_) {
      std::array<std::string_view, 1> last{"0\r\n\r\n"};
      failed_ = co_await sink_.send(last);
    }
    co_return failed_;
  }
  committed_ = true;
  const std::string head = headBytes(true, gatheredSize_);
  std::array<std::string_view, 2> pieces{head, std::string_view(gathered_.data(), gatheredSize_)};
  failed_ = co_await sink_.send(std::span(pieces.data(), bodyAllowed() && gatheredSize_ > 0 ? 2 : 1));
  co_return failed_;
}

} // namespace quenvar::http
