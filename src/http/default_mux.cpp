#include "http/default_mux.hpp"

#include "http/stock_replies.hpp"
#include "http/url_path.hpp"

namespace quenvar::http {

namespace {

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&#34;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
  return out;
}

boost::asio::awaitable<void> redirectToClean(replyWriter& w, const request& r, std::string clean) {
  std::string location = escapeUrlPath(clean);
  if (!r.url.rawQuery.empty()) location += "?" + r.url.rawQuery;
  w.header().set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (r.method == "GET") co_await w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

} // namespace

void serveMux::handle(std::string pattern, handler h) { entries_.emplace_back(std::move(pattern), std::move(h)); }

const handler* serveMux::match(const std::string& path) const {
  const handler* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& [pattern, h] : entries_) {
    const bool subtree = !pattern.empty() && pattern.back() == '/';
    const bool hit = subtree ? path.starts_with(pattern) : path == pattern;
    if (hit && pattern.size() >= bestLength) {
      best = &h;
      bestLength = pattern.size();
    }
  }
  return best;
}

boost::asio::awaitable<void> serveMux::serve(replyWriter& w, request& r) const {
  if (r.url.kind == requestTarget::form::asterisk) {
    if (r.version >= 11) w.header().set("Connection", "close");
    w.writeHeader(400);
    return nothingMore();
  }
  if (r.method == "CONNECT") {
    const handler* h = r.url.kind == requestTarget::form::authority ? nullptr : match(r.url.path);
    return h ? (*h)(w, r) : replyNotFound(w);
  }
  std::string clean = cleanPath(r.url.path);
  if (clean != r.url.path) return redirectToClean(w, r, std::move(clean));
  const handler* h = match(r.url.path);
  return h ? (*h)(w, r) : replyNotFound(w);
}

serveMux& defaultServeMux() {
  static serveMux mux;
  return mux;
}

} // namespace quenvar::http
