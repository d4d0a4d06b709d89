// Lookups run blocking on the pools' threads. GetAddrInfoExW's overlapped
// form would need no thread of ours, but giving up a lookup at the deadline
// needs GetAddrInfoExCancel, which Wine does not have; the pools give up by
// dropping a late answer, the same way on every system.
#include "api/upstream/lookups/lookup_lanes.hpp"
#include "platform/wide_text_windows.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>

namespace quenvar::api {

std::vector<std::string> systemAddresses(const std::string& host) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  if (GetAddrInfoW(wideText(host).c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> addresses;
  for (const ADDRINFOW* entry = found; entry; entry = entry->ai_next) {
    std::array<wchar_t, NI_MAXHOST> text{};
    if (GetNameInfoW(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen), text.data(),
                     static_cast<DWORD>(text.size()), nullptr, 0, NI_NUMERICHOST) == 0)
      addresses.push_back(utf8Text(text.data()));
  }
  FreeAddrInfoW(found);
  return addresses;
}

} // namespace quenvar::api
