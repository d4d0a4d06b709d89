/*
 * Turns a reply head into a list of owned name and value strings, and searches or erases in that
 * list. Parsing keeps each name's spelling and any repeats, so letter case is folded only when
 * findHeader and removeHeader compare names.
 */
#include "api/upstream/wire/header_lines.hpp"

#include <algorithm>
#include <cctype>

namespace quenvar::api {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

headerFields parseHeaderLines(std::string_view head) {
  headerFields fields;
  bool statusLine = true;
  while (!head.empty()) {
    // With no newline left, end is head.size(); the two min calls then keep the cut and the
    // advance in range, and a last line without a line ending is still parsed.
    const auto end = std::min(head.find('\n'), head.size());
    auto line = head.substr(0, end);
    head.remove_prefix(std::min(end + 1, head.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::exchange(statusLine, false)) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    fields.emplace_back(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
  }
  return fields;
}

// The returned view points into fields, so it must not outlive a change to them.
std::optional<std::string_view> findHeader(const headerFields& fields, std::string_view name) {
  for (const auto& [field, value] : fields)
    if (sameName(field, name)) return value;
  return std::nullopt;
}

void removeHeader(headerFields& fields, std::string_view name) {
  std::erase_if(fields, [&](const auto& field) { return sameName(field.first, name); });
}

} // namespace quenvar::api
