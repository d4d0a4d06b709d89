#pragma once
// Connecting to the first address that answers, as happy eyeballs does: the
// addresses alternate between IPv6 and IPv4, starting with the family the
// resolver put first, and each attempt starts when the one before it has
// failed or has not connected within a quarter second, so an address that
// never answers costs that quarter second instead of the call.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <vector>

namespace quenvar::api {

using clientStrand = boost::asio::strand<boost::asio::any_io_executor>;

// The addresses in the order they are tried.
std::vector<boost::asio::ip::tcp::endpoint> interleaveFamilies(std::vector<boost::asio::ip::tcp::endpoint> endpoints);

// Runs on strand, where the attempts run too; the losers are closed before
// it returns. Fails with connectFailed when every address failed, timedOut
// at deadline.
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::socket>> connectFirst(
    const clientStrand& strand, std::vector<boost::asio::ip::tcp::endpoint> endpoints,
    std::chrono::steady_clock::time_point deadline);

} // namespace quenvar::api
