#include "http/request_framing.hpp"

#include "http/header_map.hpp"

#include <array>

namespace quenvar::http {

namespace {

using namespace std::string_view_literals;

// The registered transfer codings. The body is never decoded, only skipped,
// so any of them is fine ahead of chunked.
constexpr std::array knownCodings{"chunked"sv, "compress"sv, "deflate"sv, "gzip"sv, "x-compress"sv, "x-gzip"sv};

bool isKnownCoding(std::string_view coding) {
  for (auto known : knownCodings)
    if (equalsIgnoreCase(coding, known)) return true;
  return false;
}

std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

struct codingList {
  bool unknown = false;     // a coding we do not know, or one with parameters
  int chunkedCount = 0;
  bool chunkedLast = false;
};

// Every Transfer-Encoding field is one list, in arrival order; empty list
// elements count for nothing.
codingList readCodings(const request& r) {
  codingList list;
  for (const auto& [name, value] : r.headers) {
    if (!equalsIgnoreCase(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      const auto coding = trimBlanks(rest.substr(0, comma));
      if (!coding.empty()) {
        const bool chunked = equalsIgnoreCase(coding, "chunked");
        list.unknown = list.unknown || !isKnownCoding(coding);
        list.chunkedCount += chunked ? 1 : 0;
        list.chunkedLast = chunked;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return list;
}

std::size_t countFields(const request& r, std::string_view wanted) {
  std::size_t n = 0;
  for (const auto& [name, value] : r.headers) n += equalsIgnoreCase(name, wanted) ? 1 : 0;
  return n;
}

} // namespace

std::optional<int> framingRefusal(const request& r) {
  const std::size_t hosts = countFields(r, "Host");
  if (hosts > 1 || (r.version >= 11 && hosts == 0)) return 400;
  if (countFields(r, "Transfer-Encoding") == 0) return std::nullopt;
  if (r.version < 11) return 400;
  const codingList codings = readCodings(r);
  if (codings.unknown) return 501;
  if (codings.chunkedCount != 1 || !codings.chunkedLast) return 400;
  return std::nullopt;
}

} // namespace quenvar::http
