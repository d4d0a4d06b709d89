#include "http/header_map.hpp"

#include <algorithm>

namespace quenvar::http {

namespace {
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
} // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

void headerMap::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void headerMap::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void headerMap::erase(std::string_view name) {
  std::erase_if(fields_, [&](const field& f) { return equalsIgnoreCase(f.first, name); });
}

std::optional<std::string_view> headerMap::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalsIgnoreCase(f.first, name)) return f.second;
  return std::nullopt;
}

} // namespace quenvar::http
