#pragma once
// A new connection for an address: its host resolved without blocking an io
// thread (or as the settings' resolver says), the first address to answer
// taken, and for https the TLS handshake done, all within the call's budget.
#include "api/upstream/connections/connect_race.hpp"
#include "api/upstream/connections/destination_rule.hpp"
#include "api/upstream/upstream_address.hpp"
#include "api/upstream/connections/upstream_connection.hpp"
#include "api/upstream/upstream_settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>

namespace quenvar::api {

// On strand. Only addresses rule allows are tried, and nothing is sent to
// the others. Fails with connectFailed (resolution, no address allowed,
// connection, handshake, verification, an unreadable extra CA file) or
// timedOut.
boost::asio::awaitable<boost::system::result<std::shared_ptr<upstreamConnection>>> openConnection(
    const clientStrand& strand, const upstreamAddress& address, const upstreamSettings& settings,
    const destinationRule& rule, std::chrono::steady_clock::time_point deadline);

} // namespace quenvar::api
