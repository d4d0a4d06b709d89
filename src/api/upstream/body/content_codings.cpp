/*
 * Splits the value of each matching header field at its commas and counts the gzip entries across
 * all of them. The first unknown coding, or the sixth entry, ends the walk with an unreadable
 * result.
 */
#include "api/upstream/body/content_codings.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quenvar::api {
namespace {

// A deeper stack is more likely a bomb than a body.
constexpr int maxCodings = 5;

// Only coding is lowered, so name must be given in lower case or it never matches.
bool named(std::string_view coding, std::string_view name) {
  return std::equal(coding.begin(), coding.end(), name.begin(), name.end(),
                    [](unsigned char a, unsigned char b) { return std::tolower(a) == b; });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

} // namespace

contentCodings readContentCodings(const headerFields& fields) {
  contentCodings out;
  int listed = 0;
  for (const auto& [name, value] : fields) {
    if (!named(name, "content-encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = std::min(rest.find(','), rest.size());
      const auto coding = trimmed(rest.substr(0, comma));
      // The last entry has no comma: for "gzip", comma is 4 and a step of 5 would run past the
      // end, which is undefined.
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      if (coding.empty()) continue;
      // Identity entries count towards the bound too; empty ones do not.
      if (++listed > maxCodings) return {false, 0};
      if (named(coding, "gzip") || named(coding, "x-gzip")) {
        ++out.gzipLayers;
      } else if (!named(coding, "identity")) {
        return {false, 0};
      }
    }
  }
  return out;
}

} // namespace quenvar::api
