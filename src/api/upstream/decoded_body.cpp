/*
 * Turns a reply body that arrives in coded pieces into plain bytes for a reader that pulls them.
 * read() hands out what is left in decoded_; once that is used up, refill() takes one piece from
 * the source and runs it through the gzip layers. Damage found while decoding is kept in failure_,
 * so the bytes decoded before it go out first.
 */
#include "api/upstream/decoded_body.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quenvar::api {
namespace asio = boost::asio;

std::optional<std::uint64_t> announcedLength(int status, const headerFields& fields) {
  if (status < 200 || status == 204 || status == 304) return std::nullopt;
  if (findHeader(fields, "Transfer-Encoding")) return std::nullopt;
  const auto text = findHeader(fields, "Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
  // The digits must fill the whole value: "12, 12" stops at the comma and gives no length, as does
  // a number past 64 bits.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return length;
}

decodedBody::decodedBody(std::unique_ptr<codedSource> source, bodyFraming framing)
    : source_(std::move(source)), framing_(std::move(framing)), readable_(framing_.codings.readable) {
  for (int i = 0; i < framing_.codings.gzipLayers; ++i) layers_.push_back(std::make_unique<gzipDecoder>());
}

asio::awaitable<boost::system::result<std::size_t>> decodedBody::read(std::span<char> into) {
  if (closed_) co_return upstreamError::closed;
  // The deadline replaces an earlier failure, but not an end the reader has already been told of.
  if (!endTaken_ && failure_ != upstreamError::timedOut && framing_.now() >= framing_.deadline) {
    // Cut off where it stands: bytes received but not yet read go too.
    decoded_.clear();
    offset_ = 0;
    fail(upstreamError::timedOut);
  }
  if (!readable_ && !failure_) fail(upstreamError::badReply);
  if (into.empty()) co_return 0;
  // A piece may decode to nothing, such as part of a gzip header; returning 0 for it would read as
  // the end of the body.
  while (offset_ == decoded_.size()) {
    if (failure_) co_return failure_;
    if (ended_) {
      endTaken_ = true;
      co_return 0;
    }
    co_await refill();
  }
  const auto n = std::min(into.size(), decoded_.size() - offset_);
  std::memcpy(into.data(), decoded_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

asio::awaitable<void> decodedBody::refill() {
  decoded_.clear();
  offset_ = 0;
  const auto coded = co_await source_->readSome();
  if (!coded) co_return fail(coded.error());
  if (coded->empty()) {
    if (auto cut = shortfall()) co_return fail(cut);
    ended_ = true;
    source_->close();
    co_return;
  }
  received_ += coded->size();
  // Lengths count coded bytes. With 10 announced and 8 received, a piece of 5 makes 13 and is
  // dropped whole, undecoded.
  if (framing_.length && received_ > *framing_.length) co_return fail(upstreamError::readFailed);
  // What decoded before any damage is still handed out first.
  if (!decode(*coded)) fail(upstreamError::badReply);
}

bool decodedBody::decode(std::string_view coded) {
  std::string bytes(coded);
  for (auto& layer : layers_) {
    std::string out;
    const bool ok = layer->feed(bytes, out);
    bytes.swap(out);
    // A broken outer layer leaves nothing the inner ones could read.
    if (!ok) {
      if (layer != layers_.back()) bytes.clear();
      decoded_ = std::move(bytes);
      return false;
    }
  }
  decoded_ = std::move(bytes);
  return true;
}

boost::system::error_code decodedBody::shortfall() const {
  if (framing_.length && received_ != *framing_.length) return upstreamError::readFailed;
  // With no layers this holds trivially, so an uncoded body without a length may end anywhere.
  const bool membersClosed = std::all_of(layers_.begin(), layers_.end(), [](const auto& l) { return l->finished(); });
  return membersClosed ? boost::system::error_code() : make_error_code(upstreamError::badReply);
}

void decodedBody::fail(boost::system::error_code reason) {
  failure_ = reason;
  source_->close();
}

void decodedBody::close() {
  closed_ = true;
  source_->close();
}

} // namespace quenvar::api
