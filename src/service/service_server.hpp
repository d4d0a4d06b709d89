#pragma once
// The HTTP server as the service host sees it: serve, and shut down. The host
// knows nothing else of HTTP; the unit tests put a fake server in its place.
#include <functional>
#include <memory>
#include <string>

namespace quenvar::service {

// Why serving ended: the server-closed error, once a shutdown has begun, or
// a failure in words ("listen tcp :22345: bind: ...").
struct servingEnd {
  bool serverClosed = false;
  std::string description;
};

class serviceServer {
public:
  virtual ~serviceServer() = default;
  // Listens and serves until serving ends. Blocks.
  virtual servingEnd listenAndServe() = 0;
  // Graceful shutdown without a deadline: no new connections, requests in
  // progress run to their end. Blocks until done. Called once, from a thread
  // other than the serving one, also when serving has ended or not begun;
  // listenAndServe returns the server-closed error from then on.
  virtual void shutdown() = 0;
};

// Builds the request handling and the server on it; called by Execute.
using serverFactory = std::function<std::unique_ptr<serviceServer>()>;

} // namespace quenvar::service
