#include "api/cors_handler.hpp"

#include "api/cors.hpp"
#include "api/json_replies.hpp"

namespace quenvar::api {

http::handler buildCorsHandler() {
  // Tried in this order; a route's path is matched first, then its method.
  return buildCorsHandler({
      {"/hello", "GET", helloHandler},
  });
}

http::handler buildCorsHandler(std::vector<route> routes) {
  return corsLayer(routerHandler(std::move(routes)));
}

} // namespace quenvar::api
