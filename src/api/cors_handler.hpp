#pragma once
// corsHandler: the API's routes behind the CORS policy, the one handler the
// server serves in every run mode. Read-only once built; every request uses
// it at once without locks.
#include "api/router.hpp"
#include "http/handler.hpp"

#include <vector>

namespace quenvar::api {

// The API's GET routes, wrapped in the CORS policy.
http::handler buildCorsHandler();

// The same layers over a route list of the caller's own.
http::handler buildCorsHandler(std::vector<route> routes);

} // namespace quenvar::api
