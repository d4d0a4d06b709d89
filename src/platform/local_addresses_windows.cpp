/*
 * Fetches the adapter list into a buffer that grows as needed, then compares the input's raw bytes
 * with each adapter's unicast addresses of the matching family. An input of neither 4 nor 16 bytes
 * matches nothing, and a list that cannot be fetched gives false.
 */
#include "platform/local_addresses.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

namespace quenvar::platform {

bool isLocalAddress(std::span<const std::uint8_t> address) {
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is asked for first; it may grow between the calls.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> storage;
  // Starting as an overflow lets the first pass run. On a real overflow the call stores the needed
  // size in size, and the next pass resizes to it, three attempts at most.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    storage.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()), &size);
  }
  if (result != NO_ERROR) return false;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.data()); adapter;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const sockaddr* socketAddress = unicast->Address.lpSockaddr;
      if (socketAddress->sa_family == AF_INET && address.size() == 4) {
        const auto& in = reinterpret_cast<const sockaddr_in*>(socketAddress)->sin_addr;
        if (std::memcmp(&in, address.data(), 4) == 0) return true;
      } else if (socketAddress->sa_family == AF_INET6 && address.size() == 16) {
        const auto& in = reinterpret_cast<const sockaddr_in6*>(socketAddress)->sin6_addr;
        if (std::memcmp(&in, address.data(), 16) == 0) return true;
      }
    }
  }
  return false;
}

} // namespace quenvar::platform
