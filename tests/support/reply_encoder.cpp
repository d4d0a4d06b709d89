/*
 * Turns a scripted reply into the bytes of an HTTP/1.1 response. The constructor codes all pieces
 * at once, because the head may have to announce their coded length. The caller then sends head,
 * each piece, what generated returns until nullopt, and finish, in that order: with gzip they
 * share one compressed stream. The script is held by reference and must outlive the encoder.
 */
#include "support/reply_encoder.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <cstdio>
#include <numeric>

namespace quenvar::test {

namespace {

namespace http = boost::beast::http;

bool hasField(const scriptedReply& reply, std::string_view name) {
  for (const auto& field : reply.headers)
    if (boost::beast::iequals(field.first, name)) return true;
  return false;
}

std::string reasonPhrase(int status) {
  const http::status known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return "Unknown";
  return std::string(http::obsolete_reason(known));
}

} // namespace

// A generator's total size is not known in advance, so it forces chunked framing.
replyEncoder::replyEncoder(const scriptedReply& reply, bool keepAlive)
    : reply_(reply), keepAlive_(keepAlive), chunked_(reply.chunked || reply.generator) {
  if (reply.gzip) gzip_.emplace();
  for (const auto& p : reply.pieces) coded_.push_back(gzip_ ? gzip_->piece(p.bytes) : p.bytes);
  // Content-Length mode has no generator and counts the trailer in advance.
  if (gzip_ && !chunked_) trailer_ = gzip_->finish();
}

std::string replyEncoder::head() const {
  std::string out = "HTTP/1.1 " + std::to_string(reply_.status) + " " + reasonPhrase(reply_.status) + "\r\n";
  for (const auto& [name, value] : reply_.headers) out += name + ": " + value + "\r\n";
  if (reply_.gzip && !hasField(reply_, "Content-Encoding")) out += "Content-Encoding: gzip\r\n";
  if (chunked_ && !hasField(reply_, "Transfer-Encoding")) out += "Transfer-Encoding: chunked\r\n";
  // Fields in the script win over computed ones, so a test can announce a wrong length on purpose.
  if (!chunked_ && !hasField(reply_, "Content-Length")) {
    std::size_t length = std::accumulate(coded_.begin(), coded_.end(), std::size_t{0},
                                         [](std::size_t sum, const std::string& c) { return sum + c.size(); });
    if (trailer_) length += trailer_->size();
    // Three plain bytes with a stall ending are announced as 4, so the client goes on waiting for
    // the fourth.
    if (reply_.end != scriptedReply::ending::complete) ++length;
    out += "Content-Length: " + std::to_string(reply_.contentLength.value_or(length)) + "\r\n";
  }
  if (!keepAlive_ && !hasField(reply_, "Connection")) out += "Connection: close\r\n";
  return out + "\r\n";
}

std::string replyEncoder::piece(std::size_t index) const { return frame(coded_.at(index)); }

std::optional<std::string> replyEncoder::generated() {
  if (!reply_.generator) return std::nullopt;
  std::string chunk;
  const std::size_t size = reply_.generator(chunk);
  if (size == 0) return std::nullopt;
  // The returned size decides, not the string's own: a longer buffer is cut to it.
  chunk.resize(size);
  return frame(gzip_ ? gzip_->piece(chunk) : std::move(chunk));
}

std::string replyEncoder::finish() {
  // In Content-Length mode the constructor has already made the trailer; the gzip stream is
  // finished just once.
  if (gzip_ && !trailer_) trailer_ = gzip_->finish();
  std::string out = frame(trailer_.value_or(""));
  if (chunked_) out += "0\r\n\r\n";
  return out;
}

// Looks at the script's fields only; a close that head adds for keepAlive false is not reported
// here.
bool replyEncoder::closesConnection() const {
  for (const auto& [name, value] : reply_.headers)
    if (boost::beast::iequals(name, "Connection") && boost::beast::iequals(value, "close")) return true;
  return false;
}

std::string replyEncoder::frame(std::string coded) const {
  // An empty chunk would read as size 0, which ends a chunked body early, so nothing is written
  // for it.
  if (!chunked_ || coded.empty()) return coded;
  char size[24];
  // The size is in hexadecimal: 26 bytes are preceded by "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", coded.size());
  return size + coded + "\r\n";
}

} // namespace quenvar::test
