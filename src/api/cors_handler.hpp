#pragma once
// corsHandler: the API's routes behind the CORS policy, the one handler the
// server serves in every run mode. Read-only once built; every request uses
// it at once without locks.
#include "api/router.hpp"
#include "api/upstream/upstream_settings.hpp"
#include "http/handler.hpp"

#include <vector>

namespace quenvar::api {

// The API's GET routes, wrapped in the CORS policy, calling the upstream
// fixed at build time.
http::handler buildCorsHandler();

// The same, calling the given upstream.
http::handler buildCorsHandler(const upstreamSettings& upstream);

// The same layers over a route list of the caller's own.
http::handler buildCorsHandler(std::vector<route> routes);

} // namespace quenvar::api
