/*
 * Splits a route's text once into literal and variable pieces, then matches paths by walking those
 * pieces recursively. matchFrom collects values in piece order; match pairs them with the names
 * only after the whole path has matched. "/v/{id}/x" gives the pieces "/v/", id and "/x".
 */
#include "api/path_template.hpp"

#include <algorithm>
#include <utility>

namespace quenvar::api {

pathTemplate::pathTemplate(std::string_view text) {
  std::string literal;
  auto endLiteral = [&] {
    if (!literal.empty()) pieces_.push_back({std::exchange(literal, {}), false});
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find('{', pos);
    const auto close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      literal.append(text.substr(pos));
      break;
    }
    literal.append(text.substr(pos, open - pos));
    if (close == open + 1) {
      // Joins the literal around it, so "/a{}b" stays one piece.
      literal.append("{}");
    } else {
      endLiteral();
      pieces_.push_back({std::string(text.substr(open + 1, close - open - 1)), true});
    }
    pos = close + 1;
  }
  endLiteral();
}

std::optional<pathVars> pathTemplate::match(std::string_view path) const {
  std::vector<std::string_view> values;
  if (!matchFrom(0, path, values)) return std::nullopt;
  pathVars vars;
  std::size_t next = 0;
  // A name used twice keeps its last value.
  for (const auto& p : pieces_)
    if (p.variable) vars.insert_or_assign(p.text, std::string(values[next++]));
  return vars;
}

// A variable takes the longest run it can and gives bytes back until the rest
// matches, as the pattern [^/]+ would.
bool pathTemplate::matchFrom(std::size_t index, std::string_view rest, std::vector<std::string_view>& values) const {
  if (index == pieces_.size()) return rest.empty();
  const piece& p = pieces_[index];
  if (!p.variable) {
    return rest.starts_with(p.text) && matchFrom(index + 1, rest.substr(p.text.size()), values);
  }
  // With no "/" left, find gives npos, cut here to the size. A leading "/" or an empty rest gives
  // 0, and the variable fails.
  const std::size_t longest = std::min(rest.find('/'), rest.size());
  // For "{a}-{b}" and "x-y-z", a shrinks to "x-y" and b gets "z".
  for (std::size_t n = longest; n >= 1; --n) {
    values.push_back(rest.substr(0, n));
    if (matchFrom(index + 1, rest.substr(n), values)) return true;
    values.pop_back();
  }
  return false;
}

} // namespace quenvar::api
