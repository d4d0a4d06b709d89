#pragma once
// An ordered list of header fields with case-insensitive names, as a handler
// sets them on its reply. Order of insertion is the order on the wire.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class headerMap {
public:
  // Replaces every field of that name with one field holding value.
  void set(std::string_view name, std::string_view value);
  // Adds a field, keeping the ones of the same name.
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // The first value of that name, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  using field = std::pair<std::string, std::string>;
  const std::vector<field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

private:
  std::vector<field> fields_;
};

} // namespace quenvar::http
