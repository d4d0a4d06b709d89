// Where a call may connect: never this server's own listener, and a page's
// redirects never further inside a network than the page's own address.
#include "api/upstream/connections/destination_rule.hpp"
#include "platform/local_addresses.hpp"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <optional>

namespace quenvar::api {
namespace {

namespace ip = boost::asio::ip;

// Takes IPv4 and IPv6 literals alike; make_address throws on a malformed one, so a typo in a row
// fails the test.
ip::tcp::endpoint at(const char* address, std::uint16_t port) { return {ip::make_address(address), port}; }

TEST(networkReach, addressesByHowFarInsideANetworkTheyLie) {
  const std::pair<const char*, networkReach> rows[] = {
      {"93.184.216.34", networkReach::global},        {"2606:4700::1", networkReach::global},
      {"172.32.0.1", networkReach::global},           {"100.64.0.1", networkReach::global},
      {"10.1.2.3", networkReach::privateNetwork},     {"172.16.0.1", networkReach::privateNetwork},
      {"172.31.255.255", networkReach::privateNetwork}, {"192.168.1.1", networkReach::privateNetwork},
      {"fd00::1", networkReach::privateNetwork},      {"169.254.169.254", networkReach::linkLocal},
      {"fe80::1", networkReach::linkLocal},           {"127.0.0.1", networkReach::loopback},
      {"127.8.9.10", networkReach::loopback},         {"::1", networkReach::loopback},
      {"::ffff:127.0.0.1", networkReach::loopback},   {"::ffff:10.0.0.1", networkReach::privateNetwork},
      {"0.0.0.0", networkReach::nowhere},             {"::", networkReach::nowhere},
      {"224.0.0.1", networkReach::nowhere},           {"ff02::1", networkReach::nowhere},
      {"255.255.255.255", networkReach::nowhere},     {"0.1.2.3", networkReach::nowhere},
  };
  for (const auto& [address, reach] : rows) EXPECT_EQ(reachOf(ip::make_address(address)), reach) << address;
}

// The first address of this machine that is not loopback, if it has one.
std::optional<ip::address> interfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<ip::address> found;
  for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    // An interface may have no address at all, so the null check comes before the family is read.
    // Keeping to IPv4 is also what lets the caller use to_v4() on the result.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto bytes = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    const ip::address_v4 v4(ntohl(bytes));
    if (!v4.is_loopback()) found = v4;
  }
  ::freeifaddrs(list);
  return found;
}

// A refusal needs both the listener's port and an address of this machine; changing either one
// allows the call.
TEST(destinationRule, noCallReachesThisServersOwnListener) {
  const destinationRule rule{22345};
  EXPECT_FALSE(rule.allows(at("127.0.0.1", 22345)));
  EXPECT_FALSE(rule.allows(at("127.3.2.1", 22345)));
  EXPECT_FALSE(rule.allows(at("::1", 22345)));
  EXPECT_FALSE(rule.allows(at("::ffff:127.0.0.1", 22345)));
  EXPECT_FALSE(rule.allows(at("0.0.0.0", 22345)));
  EXPECT_TRUE(rule.allows(at("127.0.0.1", 22346))) << "another service of this machine";
  EXPECT_TRUE(rule.allows(at("192.0.2.7", 22345))) << "another machine";
  EXPECT_TRUE(destinationRule{}.allows(at("127.0.0.1", 22345))) << "no port of its own";
  // A machine with only loopback addresses skips these two checks instead of failing them.
  if (const auto own = interfaceAddress()) {
    EXPECT_FALSE(rule.allows({*own, 22345})) << own->to_string();
    EXPECT_TRUE(platform::isLocalAddress(own->to_v4().to_bytes()));
  }
  EXPECT_FALSE(platform::isLocalAddress(ip::make_address_v4("192.0.2.7").to_bytes()));
}

TEST(destinationRule, aPagesRedirectsGoNoFurtherInsideThanThePage) {
  struct row {
    const char* origin;
    const char* target;
    bool allowed;
  };
  const row rows[] = {
      {"93.184.216.34", "198.51.100.9", true},  {"93.184.216.34", "10.0.0.5", false},
      {"93.184.216.34", "192.168.0.1", false},  {"93.184.216.34", "169.254.169.254", false},
      {"93.184.216.34", "127.0.0.1", false},    {"93.184.216.34", "::ffff:127.0.0.1", false},
      {"93.184.216.34", "fd12::1", false},      {"93.184.216.34", "0.0.0.0", false},
      {"93.184.216.34", "224.0.0.251", false},  {"10.0.0.5", "10.9.9.9", true},
      {"10.0.0.5", "93.184.216.34", true},      {"10.0.0.5", "127.0.0.1", false},
      {"10.0.0.5", "169.254.169.254", false},   {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "0.0.0.0", false},          {"0.0.0.0", "0.0.0.0", false},
  };
  for (const auto& r : rows) {
    const auto rule = pageRedirectRule(22345, ip::make_address(r.origin));
    // Port 8080 is not the listener's, so the answer here depends on reach alone.
    EXPECT_EQ(rule.allows(at(r.target, 8080)), r.allowed) << r.origin << " to " << r.target;
  }
  // Loopback to loopback is allowed in the table, so this refusal comes from the port: the
  // redirect rule still protects the listener.
  EXPECT_FALSE(pageRedirectRule(22345, ip::make_address("127.0.0.1")).allows(at("127.0.0.1", 22345)));
}

} // namespace
} // namespace quenvar::api
