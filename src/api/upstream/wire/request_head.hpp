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

// The Via field's value on page requests: HTTP/1.1, received by this server.
inline constexpr std::string_view viaThisServer = "1.1 quenvar";

std::string requestHead(const upstreamRequest& request, const upstreamAddress& address);

} // namespace quenvar::api
