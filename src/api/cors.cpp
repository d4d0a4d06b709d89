#include "api/cors.hpp"

#include "api/cors_preflight.hpp"

#include <algorithm>
#include <utility>

namespace quenvar::api {

namespace asio = boost::asio;

namespace {

// The bytes RFC 7230 allows in a header name (tchar).
bool isTokenByte(char c) {
  constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         marks.find(c) != std::string_view::npos;
}

asio::awaitable<void> serve(const http::handler& next, http::replyWriter& w, http::request& r) {
  const std::string_view origin = r.header("Origin").value_or("");
  if (r.method == "OPTIONS") {
    // Without an origin this is no preflight: the reply is the bare 200 the
    // server sends for a handler that writes nothing.
    if (!origin.empty()) answerPreflight(w, r);
    return http::nothingMore();
  }
  if (!origin.empty()) w.header().set("Access-Control-Allow-Origin", "*");
  return next(w, r);
}

} // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), isTokenByte)) return out;
  bool startOfWord = true;
  for (char& c : out) {
    if (startOfWord && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!startOfWord && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    startOfWord = c == '-';
  }
  return out;
}

http::handler corsLayer(http::handler next) {
  return [next = std::move(next)](http::replyWriter& w, http::request& r) { return serve(next, w, r); };
}

} // namespace quenvar::api
