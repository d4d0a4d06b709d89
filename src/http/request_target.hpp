#pragma once
// The request target of an HTTP/1.x request line, split into the parts the
// layers above route on. The path is decoded (percent-escapes resolved).
#include <optional>
#include <string>
#include <string_view>

namespace quenvar::http {

struct requestTarget {
  enum class form { origin, absolute, authority, asterisk };
  form kind = form::origin;
  std::string scheme;    // absolute form only, as sent
  std::string authority; // absolute and authority forms: host[:port]
  std::string path;      // decoded; empty for the authority form
  std::string rawQuery;  // after "?", as sent, escapes kept
  bool hasQuery = false; // the target held a "?", even with nothing after it
};

// Fails (nullopt) on a target that is not one of the four forms or whose path
// holds a malformed percent-escape; the server answers such a request with 400.
// A CONNECT target not starting with "/" is read as the authority form.
std::optional<requestTarget> parseRequestTarget(std::string_view method, std::string_view target);

} // namespace quenvar::http
