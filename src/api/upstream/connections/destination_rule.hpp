#pragma once
// Where a call may connect. No call ever reaches this server's own listener
// (an address of this machine, loopback or unspecified, with its port): a
// page host's redirect could otherwise make the server call itself without
// end. And a page request whose redirects the page host chooses may not move
// onto a more private network than the address the upstream named: from a
// public address, no loopback, link-local, private, unspecified or
// multicast address.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>

namespace quenvar::api {

// How far inside a network an address lies; later is more private.
enum class networkReach { global, privateNetwork, linkLocal, loopback, nowhere };

// IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
networkReach reachOf(const boost::asio::ip::address& address);

struct destinationRule {
  std::uint16_t ownPort = 0; // this server's listening port; 0: none
  // The most private reach a redirect may lead to; none: any reach.
  std::optional<networkReach> farthest;

  bool allows(const boost::asio::ip::tcp::endpoint& endpoint) const;
};

// The rule for a page request's redirects once its first request went to
// origin: no further inside than that (never unspecified or multicast).
destinationRule pageRedirectRule(std::uint16_t ownPort, const boost::asio::ip::address& origin);

} // namespace quenvar::api
