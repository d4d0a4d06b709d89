/*
 * Resolves a host name with getaddrinfo and returns its addresses as numeric text in the
 * resolver's order; a failed lookup gives an empty list.
 */
#include "api/upstream/lookups/lookup_lanes.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <memory>

namespace quenvar::api {

std::vector<std::string> systemAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address again for other types.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    std::array<char, NI_MAXHOST> text{};
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) == 0)
      addresses.emplace_back(text.data());
  }
  return addresses;
}

} // namespace quenvar::api
