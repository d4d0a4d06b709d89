/*
 * Sorts an address into a class of reach and compares that with the limit a rule carries, by the
 * order of the networkReach values. Reordering those values would therefore change which endpoints
 * are allowed. A separate check refuses the program's own port on its own machine.
 */
#include "api/upstream/connections/destination_rule.hpp"

#include "platform/local_addresses.hpp"

#include <algorithm>

namespace quenvar::api {
namespace {

namespace ip = boost::asio::ip;

bool privateV4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  // The mask keeps the upper four bits of the second byte: 172.16 to 172.31 all give 16, while
  // 172.32 gives 32 and is not private.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

networkReach reachOfV4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (a.is_unspecified() || a.is_multicast() || b[0] == 0 || a == ip::address_v4::broadcast())
    return networkReach::nowhere;
  if (a.is_loopback()) return networkReach::loopback;
  if (b[0] == 169 && b[1] == 254) return networkReach::linkLocal;
  if (privateV4(a)) return networkReach::privateNetwork;
  return networkReach::global;
}

bool isOwnMachine(const ip::address& a) {
  // The unspecified address counts as well, since connecting to it reaches the local host on some
  // systems.
  if (a.is_loopback() || a.is_unspecified()) return true;
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    return platform::isLocalAddress(bytes);
  }
  const auto bytes = a.to_v6().to_bytes();
  return platform::isLocalAddress(bytes);
}

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

} // namespace

networkReach reachOf(const ip::address& address) {
  const auto a = unmapped(address);
  if (a.is_v4()) return reachOfV4(a.to_v4());
  const auto v6 = a.to_v6();
  const auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_multicast()) return networkReach::nowhere;
  if (v6.is_loopback()) return networkReach::loopback;
  if (v6.is_link_local()) return networkReach::linkLocal;
  if ((b[0] & 0xfe) == 0xfc) return networkReach::privateNetwork; // fc00::/7
  return networkReach::global;
}

bool destinationRule::allows(const ip::tcp::endpoint& endpoint) const {
  const auto address = unmapped(endpoint.address());
  // Applies even when farthest is unset; an ownPort of 0 turns it off.
  if (ownPort != 0 && endpoint.port() == ownPort && isOwnMachine(address)) return false;
  return !farthest || reachOf(address) <= *farthest;
}

destinationRule pageRedirectRule(std::uint16_t ownPort, const ip::address& origin) {
  // The limit is always set here and never ranks above loopback, whatever the origin.
  return {ownPort, std::min(reachOf(origin), networkReach::loopback)};
}

} // namespace quenvar::api
