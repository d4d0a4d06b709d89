#pragma once
// The addresses this machine answers on: every interface's, as the system
// lists them now, so a request can tell whether it would reach this very
// machine.
#include <cstdint>
#include <span>

namespace quenvar::platform {

// address: 4 bytes (IPv4) or 16 (IPv6), in network order. Lists the
// interfaces at each call.
bool isLocalAddress(std::span<const std::uint8_t> address);

} // namespace quenvar::platform
