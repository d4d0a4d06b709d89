/*
 * Compares raw bytes with the interface addresses of the family that the input's length selects,
 * so an input of neither 4 nor 16 bytes matches nothing. An interface list that cannot be read
 * gives false.
 */
#include "platform/local_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace quenvar::platform {

bool isLocalAddress(std::span<const std::uint8_t> address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  // A match ends the loop through its condition instead of a return, so freeifaddrs runs on both
  // outcomes.
  for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    // getifaddrs reports an interface without an address with a null ifa_addr.
    if (!entry->ifa_addr) continue;
    if (entry->ifa_addr->sa_family == AF_INET && address.size() == 4) {
      const auto& in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
      found = std::memcmp(&in, address.data(), 4) == 0;
    } else if (entry->ifa_addr->sa_family == AF_INET6 && address.size() == 16) {
      const auto& in = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      found = std::memcmp(&in, address.data(), 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

} // namespace quenvar::platform
