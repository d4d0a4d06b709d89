#include "http/request.hpp"

#include "http/header_map.hpp"

namespace quenvar::http {

std::optional<std::string_view> request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return std::nullopt;
}

} // namespace quenvar::http
