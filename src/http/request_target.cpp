#include "http/request_target.hpp"

#include "http/url_path.hpp"

namespace quenvar::http {

namespace {

// Splits "path?query" into the decoded path and the raw query.
bool splitPathAndQuery(std::string_view rest, requestTarget& out) {
  const auto q = rest.find('?');
  if (q != std::string_view::npos) {
    out.hasQuery = true;
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto decoded = percentDecode(rest);
  if (!decoded) return false;
  out.path = std::move(*decoded);
  return true;
}

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::optional<requestTarget> parseAbsolute(std::string_view target) {
  const auto colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(target[i], i == 0)) return std::nullopt;
  requestTarget out;
  out.kind = requestTarget::form::absolute;
  out.scheme = std::string(target.substr(0, colon));
  std::string_view rest = target.substr(colon + 3);
  const auto pathStart = rest.find_first_of("/?");
  out.authority = std::string(rest.substr(0, pathStart));
  if (pathStart == std::string_view::npos) return out;
  if (!splitPathAndQuery(rest.substr(pathStart), out)) return std::nullopt;
  return out;
}

} // namespace

std::optional<requestTarget> parseRequestTarget(std::string_view method, std::string_view target) {
  requestTarget out;
  if (target.empty()) return std::nullopt;
  if (target == "*") {
    out.kind = requestTarget::form::asterisk;
    out.path = "*";
    return out;
  }
  if (target.front() == '/') {
    if (!splitPathAndQuery(target, out)) return std::nullopt;
    return out;
  }
  if (method == "CONNECT") {
    if (target.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
    out.kind = requestTarget::form::authority;
    out.authority = std::string(target);
    return out;
  }
  return parseAbsolute(target);
}

} // namespace quenvar::http
