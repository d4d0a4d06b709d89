#pragma once
// The head of an upstream request as it goes on the wire: the target as
// parseUpstreamAddress made it, dot segments included; Host, gzip asked for,
// and for a POST its type and length. No user agent, no cookies, nothing
// else of our own.
#include "api/upstream/wire/redirect_policy.hpp"
#include "api/upstream/upstream_address.hpp"

#include <string>
#include <string_view>

namespace quenvar::api {

// The CDN-Loop field's value on page requests (RFC 8586): this server's
// pseudonym. Not Via, which would make a page host take the request for a
// proxy's: nginx then neither compresses the page (gzip_proxied is off by
// default) nor serves a page it has only as a .gz file.
inline constexpr std::string_view loopMarker = "quenvar";

std::string requestHead(const upstreamRequest& request, const upstreamAddress& address);

} // namespace quenvar::api
