#include "expectations.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace soak {

std::string printable(const std::string& bytes, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  if (bytes.size() > max) out += "…(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string mismatch(const expectation& wanted, const reply& got) {
  using rule = expectation::rule;
  if (wanted.bodyRule == rule::cut) {
    if (got.error.empty()) return "a whole reply where a cut one was due";
    if (!got.error.starts_with("body:")) return "no reply head: " + got.error;
  } else if (!got.error.empty()) {
    return "no whole reply: " + got.error;
  }
  if (got.status != wanted.status) return "status " + std::to_string(got.status);
  for (const auto& [name, value] : wanted.headers) {
    const auto present = got.header(name);
    if (present != value) return name + ": " + (present ? "\"" + printable(*present) + "\"" : "absent");
  }
  const bool bodyOk = wanted.bodyRule == rule::exact ? got.body == wanted.body && got.bodyBytes == got.body.size()
                                                     : std::string_view(got.body).starts_with(wanted.body);
  if (!bodyOk) return "body";
  if (wanted.bodyRule == rule::bytesAndStart && got.bodyBytes != wanted.totalBytes)
    return "body of " + std::to_string(got.bodyBytes) + " bytes";
  return {};
}

std::string errorBody(int status, const std::string& message) {
  return "{\"code\":" + std::to_string(status) + ",\"message\":\"" + message + "\"}\n";
}

} // namespace soak
