#pragma once
// The real server of service mode: a handler served directly, with no
// multiplexer in front of it, by the HTTP server on every local interface.
#include "http/handler.hpp"
#include "service/service_server.hpp"

#include <cstdint>
#include <functional>

namespace quenvar::service {

using listeningHook = std::function<void(std::uint16_t port)>;

// Each call builds the handler with `buildHandler` and a server for it on
// `port`. onListening, when given, learns the bound port once the listener
// is open (tests pass port 0).
serverFactory httpServerFactory(std::function<http::handler()> buildHandler, std::uint16_t port,
                                listeningHook onListening = {});

// The same for corsHandler, as service mode serves it.
serverFactory apiServerFactory(std::uint16_t port, listeningHook onListening = {});

} // namespace quenvar::service
