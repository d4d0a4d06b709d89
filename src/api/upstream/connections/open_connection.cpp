#include "api/upstream/connections/open_connection.hpp"

#include "api/upstream/lookups/name_lookup.hpp"
#include "api/upstream/lookups/lookup_lanes.hpp"
#include "api/upstream/tls/tls_socket.hpp"
#include "api/upstream/upstream_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using boost::system::result;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

std::vector<tcp::endpoint> literalEndpoints(const std::vector<std::string>& addresses, std::uint16_t port) {
  std::vector<tcp::endpoint> out;
  for (const auto& text : addresses) {
    error_code bad;
    const auto address = asio::ip::make_address(text, bad);
    if (!bad) out.emplace_back(address, port);
  }
  return out;
}

// The addresses the name stands for that the rule allows: a name that also
// stands for a refused one still reaches its others.
std::vector<tcp::endpoint> allowed(std::vector<tcp::endpoint> endpoints, const destinationRule& rule) {
  std::erase_if(endpoints, [&](const tcp::endpoint& endpoint) { return !rule.allows(endpoint); });
  return endpoints;
}

// The upstream's own host never waits behind page hosts' lookups and
// certificate checks: each has lanes of its own.
bool upstreamHost(const upstreamAddress& address, const upstreamSettings& settings) {
  const auto upstream = parseUpstreamAddress(settings.base);
  return upstream && upstream->host == address.host;
}

asio::awaitable<result<std::vector<tcp::endpoint>>> resolveHost(const clientStrand& strand,
                                                                const upstreamAddress& address,
                                                                const upstreamSettings& settings,
                                                                std::chrono::steady_clock::time_point deadline) {
  error_code notAddress;
  const auto literal = asio::ip::make_address(address.host, notAddress);
  if (!notAddress) co_return std::vector<tcp::endpoint>{{literal, address.port}};
  const auto found = co_await lookUp(strand, address.host, settings.resolve, deadline,
                                   upstreamHost(address, settings) ? upstreamLookups() : pageLookups());
  if (!found) co_return found.error();
  auto endpoints = literalEndpoints(*found, address.port);
  if (endpoints.empty()) co_return error_code(upstreamError::connectFailed);
  co_return endpoints;
}

} // namespace

asio::awaitable<result<std::shared_ptr<upstreamConnection>>> openConnection(
    const clientStrand& strand, const upstreamAddress& address, const upstreamSettings& settings,
    const destinationRule& rule, std::chrono::steady_clock::time_point deadline) {
  const bool tls = address.scheme == "https";
  if (tls && !tlsTrustReady(settings.caFile)) co_return error_code(upstreamError::connectFailed);
  auto endpoints = co_await resolveHost(strand, address, settings, deadline);
  if (!endpoints) co_return endpoints.error();
  // The addresses connected to are checked, not the name: no answer of a
  // name server can lead past the rule.
  auto permitted = allowed(std::move(*endpoints), rule);
  if (permitted.empty()) co_return error_code(upstreamError::connectFailed);
  auto socket = co_await connectFirst(strand, std::move(permitted), deadline);
  if (!socket) co_return socket.error();
  error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<upstreamConnection>(std::move(*socket));
  if (!tls) co_return connection;
  connection->arm(deadline);
  // A named value, never a temporary: g++ 12 destroys temporaries inside a
  // co_await expression too early.
  const tlsPeer peer{address.host, upstreamHost(address, settings), deadline};
  const auto failed = co_await connection->startTls(peer, settings.caFile);
  connection->disarm();
  if (connection->expired()) co_return error_code(upstreamError::timedOut);
  if (failed) co_return error_code(upstreamError::connectFailed);
  co_return connection;
}

} // namespace quenvar::api
