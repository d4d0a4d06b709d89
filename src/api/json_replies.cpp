#include "api/json_replies.hpp"

#include "api/json_writer.hpp"

#include <algorithm>
#include <limits>

namespace quenvar::api {

namespace {

void setJsonContentType(http::replyWriter& w) { w.header().set("Content-Type", "application/json"); }

boost::asio::awaitable<void> sendStreamForm(http::replyWriter& w, std::string jsonText) {
  const auto ignoredFailure = co_await w.write(streamForm(std::move(jsonText)));
  (void)ignoredFailure;
}

// A status past int's range is handed on as an out-of-range value, never
// truncated into a different, valid-looking status.
int statusForWriter(std::int64_t statusCode) {
  using limits = std::numeric_limits<int>;
  return static_cast<int>(std::clamp<std::int64_t>(statusCode, limits::min(), limits::max()));
}

} // namespace

boost::asio::awaitable<void> helloHandler(http::replyWriter& w, http::request&) {
  // The greeting never changes: its text is built once, not per request.
  static const std::string greeting = jsonMapText({{"message", "Hello, World!"}});
  return writeJsonReply(w, greeting);
}

boost::asio::awaitable<void> returnError(http::replyWriter& w, std::string_view message, std::int64_t statusCode) {
  // Headers set after the status are not sent, so the type goes first.
  setJsonContentType(w);
  w.writeHeader(statusForWriter(statusCode));
  std::string body = jsonMapText({{"code", statusCode}, {"message", message}});
  co_await sendStreamForm(w, std::move(body));
}

boost::asio::awaitable<void> writeJsonReply(http::replyWriter& w, std::string jsonText) {
  setJsonContentType(w);
  const auto ignoredFailure = co_await w.write(streamForm(std::move(jsonText)));
  (void)ignoredFailure;
}

} // namespace quenvar::api
