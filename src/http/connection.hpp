#pragma once
// One caller's connection: read a request, hand it to the handler, send the
// reply, and go on while the connection stays persistent. Failures end the
// connection and never the server.
#include "http/connection_registry.hpp"
#include "http/handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <memory>

namespace quenvar::http {

// The largest request head accepted: 1 MiB plus 4,096 bytes of slack.
inline constexpr std::size_t requestHeadLimit = (1u << 20) + 4096;

// A connection as the server tracks it, from its accept until it has closed.
class liveConnection final : public trackedConnection {
public:
  // Joins the registry, which must outlive the connection.
  liveConnection(boost::asio::ip::tcp::socket s, connectionRegistry& r);
  ~liveConnection();
  liveConnection(const liveConnection&) = delete;
  liveConnection& operator=(const liveConnection&) = delete;

  void interruptWait() override;

  boost::asio::ip::tcp::socket socket;
  connectionRegistry& registry;
  // Where the wait between requests reads; what lands here starts the
  // buffer of the request.
  std::array<char, 128> landing;
};

// Serves the connection from now on, on the socket's executor; returns at
// once. h must outlive the connection.
void serveConnection(std::unique_ptr<liveConnection> c, const handler& h);

} // namespace quenvar::http
