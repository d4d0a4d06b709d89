// Query parsing: any raw query and any wanted name, and the round trip of a
// fully escaped value.
#include "api/form_query.hpp"
#include "fuzz_check.hpp"
#include "http/percent_coding.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using quenvar::fuzz::check;

std::string escapeEveryByte(std::string_view text) {
  std::string out;
  quenvar::http::appendPercentEscaped(out, text, [](unsigned char) { return false; });
  return out;
}

} // namespace

// The first byte splits the input: the name wanted is the next (first byte
// mod 16) bytes, the rest is the query.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t nameLength = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 16, size - 1);
  const std::string_view name = input.substr(1, nameLength);
  const std::string_view query = input.substr(1 + nameLength);

  const std::string value = quenvar::api::firstFormValue(query, name);
  check(value.size() <= query.size(), "a value is never longer than the query", input);

  // Whatever the query holds, a pair put in front of it wins.
  const std::string escapedName = name.empty() ? std::string() : escapeEveryByte(name);
  if (!name.empty()) {
    const std::string front = escapedName + "=" + escapeEveryByte(query) + "&" + std::string(query);
    check(quenvar::api::firstFormValue(front, name) == query, "an escaped value comes back whole", input);
    const std::string q(query);
    const auto first = [&](const std::string& rawQuery) { return quenvar::api::firstFormValue(rawQuery, name); };
    check(first(escapedName + "=a+b&" + q) == "a b", "plus is a space", input);
    check(first(escapedName + "=a=b&" + q) == "a=b", "the value starts after the first '='", input);
    check(first(escapedName + "&" + q).empty(), "a pair without '=' has an empty value", input);
    check(first(escapedName + "=x;y&" + q) == value, "a pair holding ';' is skipped", input);
    check(first(escapedName + "=%4&" + q) == value, "a pair with a malformed escape is skipped", input);
    check(first("&&" + q) == value, "empty pairs are ignored", input);
  }
  return 0;
}
