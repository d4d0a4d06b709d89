/*
 * Turns the raw bytes of a reply into its status, headers and body, and offers two lookups on
 * those headers. The parser first needs the whole head, then lets the status and headers decide
 * how the body is framed, handing chunked bodies to a local helper. Whatever is still cut short
 * gives nullopt, so a caller can collect more bytes and parse again from the start of the same
 * reply.
 */
#include "support/wire_reply.hpp"

#include "http/header_map.hpp"

#include <cstdlib>

namespace quenvar::test {

std::optional<std::string> wireReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (http::equalsIgnoreCase(n, name)) return v;
  return std::nullopt;
}

std::size_t wireReply::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += http::equalsIgnoreCase(h.first, name);
  return n;
}

namespace {

// Joins the chunks and sets used only on success. For "4\r\nWiki\r\n0\r\n\r\n" the body is "Wiki"
// and used is 14, the closing blank line included.
std::optional<std::string> dechunk(std::string_view raw, std::size_t& used) {
  std::string body;
  std::size_t pos = 0;
  for (;;) {
    const auto eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    const std::size_t size = std::strtoul(std::string(raw.substr(pos, eol - pos)).c_str(), nullptr, 16);
    pos = eol + 2;
    if (size == 0) {
      if (raw.substr(pos, 2) != "\r\n") return std::nullopt;
      used = pos + 2;
      return body;
    }
    // The extra 2 is the CRLF that closes a chunk's data.
    if (raw.size() < pos + size + 2) return std::nullopt;
    body.append(raw.substr(pos, size));
    pos += size + 2;
  }
}

} // namespace

std::optional<wireReply> parseWireReply(std::string_view raw, bool noBody) {
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::nullopt;
  wireReply r;
  // Keeps the CRLF of the last header line, so the searches below find an end for each line.
  std::string_view head = raw.substr(0, headEnd + 2);
  auto eol = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, eol));
  // "HTTP/1.1 200" is 12 characters with the code at 9 to 11; a shorter line leaves status at 0.
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
  for (std::size_t pos = eol + 2; pos < head.size();) {
    const auto next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next - pos);
    const auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    pos = next + 2;
  }
  std::string_view rest = raw.substr(headEnd + 4);
  // Checked before the headers, because such a reply may announce a length without sending a body.
  if (noBody || r.status == 204 || r.status == 304) {
    r.consumed = headEnd + 4;
  } else if (auto te = r.header("Transfer-Encoding"); te && *te == "chunked") {
    std::size_t used = 0;
    auto body = dechunk(rest, used);
    if (!body) return std::nullopt;
    r.chunked = true;
    r.body = std::move(*body);
    r.consumed = headEnd + 4 + used;
  } else if (auto cl = r.header("Content-Length")) {
    const std::size_t n = std::strtoul(cl->c_str(), nullptr, 10);
    if (rest.size() < n) return std::nullopt;
    r.body = std::string(rest.substr(0, n));
    r.consumed = headEnd + 4 + n;
  } else {
    r.body = std::string(rest);
    r.consumed = raw.size();
  }
  return r;
}

std::string maskDate(std::string raw) {
  const auto at = raw.find("\r\nDate: ");
  if (at == std::string::npos) return raw;
  // Starts past the CRLF in front of Date, which would otherwise be found again.
  const auto end = raw.find("\r\n", at + 2);
  raw.replace(at + 8, end - (at + 8), "<date>");
  return raw;
}

} // namespace quenvar::test
