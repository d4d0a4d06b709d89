#include "api/upstream/upstream_address.hpp"

#include "http/percent_coding.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quenvar::api {
namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool isHostByte(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~%!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bytes that cannot travel in a request line are sent percent-escaped, as a
// browser sends them; everything else is kept as written.
void appendWireSafe(std::string& out, std::string_view text) {
  http::appendPercentEscaped(out, text, [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

// host[:port] with userinfo already removed; false when malformed.
bool splitHostPort(std::string_view authority, upstreamAddress& out) {
  std::string_view portText;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    if (!rest.empty()) portText = rest.substr(1);
    if (out.host.empty() || out.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      return false;
  } else {
    const auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), [](char c) { return isHostByte(c); }))
      return false;
  }
  if (portText.empty()) return true;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  if (ec != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535) return false;
  out.port = static_cast<std::uint16_t>(value);
  return true;
}

} // namespace

std::optional<upstreamAddress> parseUpstreamAddress(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  upstreamAddress out;
  out.scheme = lowerCase(address.substr(0, colon));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  auto rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find('#'));
  const auto authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
  auto authority = rest.substr(0, authorityEnd);
  // Userinfo is dropped: the client sends no credentials.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.port = out.scheme == "https" ? 443 : 80;
  if (!splitHostPort(authority, out)) return std::nullopt;
  const auto pathAndQuery = rest.substr(authorityEnd);
  if (!pathAndQuery.starts_with('/')) out.pathAndQuery.push_back('/');
  appendWireSafe(out.pathAndQuery, pathAndQuery);
  return out;
}

} // namespace quenvar::api
