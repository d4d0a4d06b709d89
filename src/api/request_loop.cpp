/*
 * Walks the comma-separated entries of each CDN-Loop field and stops at the first one that equals
 * loopMarker, ignoring letter case, surrounding blanks and parameters.
 */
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
  // The sizes are compared first because std::equal reads b without a bound of its own. The casts
  // keep bytes above 127 from reaching tolower as negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One CDN-Loop entry: a host or pseudonym, then perhaps parameters after
// ";". True when it is this server's pseudonym.
bool namesThisServer(std::string_view entry) {
  return sameLetters(trimmed(entry.substr(0, entry.find(';'))), loopMarker);
}

} // namespace

bool cameThroughThisServer(const http::request& r) {
  for (const auto& [name, value] : r.headers) {
    if (!sameLetters(name, "CDN-Loop")) continue;
    for (std::string_view rest = value; !rest.empty();) {
      // The last entry has no comma: npos makes substr take all that is left, and the loop then
      // ends.
      const auto comma = rest.find(',');
      if (namesThisServer(rest.substr(0, comma))) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

} // namespace quenvar::api
