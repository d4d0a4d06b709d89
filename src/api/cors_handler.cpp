#include "api/cors_handler.hpp"

#include "api/company_handler.hpp"
#include "api/cors.hpp"
#include "api/json_replies.hpp"
#include "api/search_handler.hpp"

namespace quenvar::api {

http::handler buildCorsHandler() { return buildCorsHandler(builtInUpstream()); }

http::handler buildCorsHandler(const upstreamSettings& upstream) {
  // Tried in this order; a route's path is matched first, then its method.
  // The handlers keep their own copy of the settings.
  auto search = [upstream](http::replyWriter& w, http::request& r) { return searchHandler(w, r, upstream); };
  auto company = [upstream](http::replyWriter& w, http::request& r) { return companyHandler(w, r, upstream); };
  return buildCorsHandler({
      {"/hello", "GET", helloHandler},
      {"/search", "GET", search},
      {"/company/{id}", "GET", company},
  });
}

http::handler buildCorsHandler(std::vector<route> routes) {
  return corsLayer(routerHandler(std::move(routes)));
}

} // namespace quenvar::api
