#include "api/upstream/winhttp_body_windows.hpp"

#include <algorithm>
#include <cstring>

namespace quenvar::api {
namespace asio = boost::asio;

winHttpBody::winHttpBody(winHttpRequest request, bool gzipCoded) : request_(std::move(request)) {
  if (gzipCoded) gzip_.emplace();
}

asio::awaitable<boost::system::result<std::size_t>> winHttpBody::read(std::span<char> into) {
  if (closed_) co_return upstreamError::closed;
  if (into.empty()) co_return 0;
  while (offset_ == decoded_.size()) {
    if (failure_) co_return failure_;
    if (ended_) co_return 0;
    co_await refill();
  }
  const auto n = std::min(into.size(), decoded_.size() - offset_);
  std::memcpy(into.data(), decoded_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

asio::awaitable<void> winHttpBody::refill() {
  decoded_.clear();
  offset_ = 0;
  const auto coded = co_await request_.readSome();
  if (!coded) co_return fail(coded.error());
  if (coded->empty()) {
    // A gzip body that stops inside a member was cut short.
    if (gzip_ && !gzip_->finished()) co_return fail(upstreamError::badReply);
    ended_ = true;
    // Read to its end: the budget no longer matters and the connection can
    // serve the client's next request.
    request_.close();
    co_return;
  }
  if (!gzip_) {
    decoded_.assign(*coded);
  } else if (!gzip_->feed(*coded, decoded_)) {
    // What decoded before the damage is still handed out first.
    fail(upstreamError::badReply);
  }
}

void winHttpBody::fail(boost::system::error_code reason) {
  failure_ = reason;
  request_.close();
}

void winHttpBody::close() {
  closed_ = true;
  request_.close();
}

} // namespace quenvar::api
