#include "http/header_map.hpp"

#include <algorithm>

namespace quenvar::http {

namespace {
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
} // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

headerMap::span headerMap::keep(std::string_view text) {
  if (bytes_.capacity() < 128) bytes_.reserve(128);
  const span s{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(text.size())};
  bytes_.append(text);
  return s;
}

void headerMap::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void headerMap::add(std::string_view name, std::string_view value) {
  const span n = keep(name);
  entries_.push_back({n, keep(value)});
}

// The bytes of erased fields stay in the buffer until the map goes: a reply
// replaces only a handful of headers.
void headerMap::erase(std::string_view name) {
  auto gone = std::remove_if(entries_.begin(), entries_.end(),
                             [&](const entry& e) { return equalsIgnoreCase(view(e.name), name); });
  entries_.erase(gone, entries_.end());
}

std::optional<std::string_view> headerMap::get(std::string_view name) const {
  for (const auto& e : entries_)
    if (equalsIgnoreCase(view(e.name), name)) return view(e.value);
  return std::nullopt;
}

} // namespace quenvar::http
