#include "http/url_path.hpp"

#include "http/percent_coding.hpp"

#include <vector>

namespace quenvar::http {

namespace {

bool keptInUrlPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
  case '-': case '_': case '.': case '~': case '$': case '&': case '+':
  case ',': case '/': case ':': case ';': case '=': case '@':
    return true;
  default:
    return false;
  }
}

// Rooted, and no segment empty (but a last one, for a trailing "/"), "." or
// "..": what nearly every request has, checked without allocating.
bool isAlreadyClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  for (std::size_t start = 1;;) {
    const auto slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view seg = path.substr(start, last ? std::string_view::npos : slash - start);
    if (seg == "." || seg == ".." || (seg.empty() && !last)) return false;
    if (last) return true;
    start = slash + 1;
  }
}

} // namespace

std::string cleanPath(std::string_view path) {
  if (isAlreadyClean(path)) return std::string(path);
  if (path.empty()) return "/";
  // Every segment between slashes; the path is rooted, so ".." never climbs
  // above the root.
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::string escapeUrlPath(std::string_view path) {
  std::string out;
  appendPercentEscaped(out, path, keptInUrlPath);
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexDigitValue(text[i + 1]);
    const int lo = hexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

} // namespace quenvar::http
