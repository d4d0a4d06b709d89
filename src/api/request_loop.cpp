#include "api/request_loop.hpp"

#include "api/upstream/wire/request_head.hpp"

#include <algorithm>
#include <cctype>

namespace quenvar::api {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One Via entry: received-protocol, blanks, received-by, then perhaps a
// comment. True when received-by is this server's pseudonym.
bool namesThisServer(std::string_view entry) {
  static const std::string_view ours = viaThisServer.substr(viaThisServer.find(' ') + 1);
  entry = trimmed(entry);
  const auto blank = entry.find_first_of(" \t");
  if (blank == std::string_view::npos) return false;
  const auto by = trimmed(entry.substr(blank));
  return sameLetters(by.substr(0, by.find_first_of(" \t")), ours);
}

} // namespace

bool cameThroughThisServer(const http::request& r) {
  for (const auto& [name, value] : r.headers) {
    if (!sameLetters(name, "Via")) continue;
    for (std::string_view rest = value; !rest.empty();) {
      const auto comma = rest.find(',');
      if (namesThisServer(rest.substr(0, comma))) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

} // namespace quenvar::api
