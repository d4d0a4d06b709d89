#include "api/upstream/body/decoded_body.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

namespace quenvar::api {
namespace asio = boost::asio;

std::optional<std::uint64_t> announcedLength(int status, const headerFields& fields) {
  if (status < 200 || status == 204 || status == 304) return std::nullopt;
  if (findHeader(fields, "Transfer-Encoding")) return std::nullopt;
  const auto text = findHeader(fields, "Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return length;
}

decodedBody::decodedBody(std::unique_ptr<codedSource> source, bodyFraming framing)
    : source_(std::move(source)), framing_(std::move(framing)), readable_(framing_.codings.readable),
      layers_(framing_.codings.gzipLayers) {}

asio::awaitable<boost::system::result<std::size_t>> decodedBody::read(std::span<char> into) {
  if (closed_) co_return upstreamError::closed;
  if (!readable_ && !failure_) fail(upstreamError::badReply);
  if (into.empty()) co_return 0;
  for (;;) {
    // Cut off where it stands, before any step: bytes received but not yet
    // read go too, and a body still decoding at its deadline never ends as a
    // whole one.
    if (!endTaken_ && !failure_ && framing_.now() >= framing_.deadline) fail(upstreamError::timedOut);
    if (failure_) co_return failure_;
    if (ended_) {
      endTaken_ = true;
      co_return 0;
    }
    // A layer may take coded bytes and give nothing yet: the transport is
    // asked again until something decodes, since 0 would mean the end.
    const std::size_t made = layers_.decode(coded_, into);
    // What decoded before any damage is still handed out first.
    if (layers_.failed()) fail(upstreamError::badReply);
    if (made > 0) co_return made;
    if (failure_) continue;
    // A step of work done with nothing to show: the event loop gets its
    // turn before the next one.
    if (layers_.busy()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    else co_await pull();
  }
}

asio::awaitable<void> decodedBody::pull() {
  const auto coded = co_await source_->readSome();
  if (!coded) co_return fail(coded.error());
  if (coded->empty()) {
    if (auto cut = shortfall()) co_return fail(cut);
    ended_ = true;
    layers_.release();
    source_->close();
    co_return;
  }
  received_ += coded->size();
  if (framing_.length && received_ > *framing_.length) co_return fail(upstreamError::readFailed);
  coded_ = std::span<const char>(coded->data(), coded->size());
}

boost::system::error_code decodedBody::shortfall() const {
  if (framing_.length && received_ != *framing_.length) return upstreamError::readFailed;
  return layers_.finished() ? boost::system::error_code() : make_error_code(upstreamError::badReply);
}

void decodedBody::fail(boost::system::error_code reason) {
  failure_ = reason;
  coded_ = {}; // the transport's piece goes with the transfer
  layers_.release();
  source_->close();
}

void decodedBody::close() {
  closed_ = true;
  coded_ = {};
  layers_.release();
  source_->close();
}

} // namespace quenvar::api
