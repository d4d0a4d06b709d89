#pragma once
// One caller's connection: read a request, hand it to the handler, send the
// reply, and go on while the connection stays persistent. Failures end the
// connection and never the server.
#include "http/handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quenvar::http {

// The largest request head accepted: 1 MiB plus 4,096 bytes of slack.
inline constexpr std::size_t requestHeadLimit = (1u << 20) + 4096;

// h must outlive the connection.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, const handler& h);

} // namespace quenvar::http
