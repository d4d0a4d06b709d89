#pragma once
// An ordered list of header fields with case-insensitive names, as a handler
// sets them on its reply. Order of insertion is the order on the wire. The
// bytes live in one buffer, so a reply's few headers cost one allocation.
#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

  // Calls f(name, value) for each field in order.
  template <class F> void forEach(F&& f) const {
    for (const auto& e : entries_) f(view(e.name), view(e.value));
  }

private:
  struct span {
    std::uint32_t offset, length;
  };
  struct entry {
    span name, value;
  };
  span keep(std::string_view text);
  std::string_view view(span s) const { return std::string_view(bytes_).substr(s.offset, s.length); }

  std::string bytes_;
  boost::container::small_vector<entry, 6> entries_;
};

} // namespace quenvar::http
