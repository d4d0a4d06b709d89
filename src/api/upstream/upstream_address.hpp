#pragma once
// An absolute http or https address taken apart, the form both client
// back-ends connect by.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar::api {

struct upstreamAddress {
  std::string scheme;    // "http" or "https", lower case
  std::string host;      // as written; an IPv6 literal without its brackets
  std::uint16_t port = 0; // the scheme's default when none is written
  std::string pathAndQuery; // "/" when empty; the fragment dropped
};

// nullopt for anything but an absolute http or https address with a host:
// an empty text, a relative reference and every other scheme included.
std::optional<upstreamAddress> parseUpstreamAddress(std::string_view address);

} // namespace quenvar::api
