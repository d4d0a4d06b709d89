#pragma once
// Which request follows a reply: the redirect rules shared by both client
// back-ends, which follow redirects themselves so that the limit and the
// method rules are the same everywhere.
#include "api/upstream/request_body.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar::api {

struct upstreamRequest {
  std::string method; // "GET" or "POST"
  std::string address;
  std::string contentType; // POST only
  std::shared_ptr<const requestBody> body; // POST only
  // A page the upstream named, on a host anyone may run: it carries CDN-Loop, and
  // its redirects stay where the upstream pointed.
  bool page = false;
};

// At most this many requests are made for one call: the first and nine
// redirects.
inline constexpr int maxRequestsPerCall = 10;

// True for statuses that redirect when they carry a Location.
bool isRedirectStatus(int status);

// The request that follows a redirect reply to sent, or nullopt when the
// Location cannot be resolved to an absolute http or https address. 301, 302
// and 303 turn a POST into a GET without body; 307 and 308 repeat it.
std::optional<upstreamRequest> redirectedRequest(const upstreamRequest& sent, int status, std::string_view location);

// location resolved against base (a relative reference, as browsers do);
// the fragment is dropped. nullopt when the result is not http or https.
std::optional<std::string> resolveAddress(std::string_view base, std::string_view location);

} // namespace quenvar::api
