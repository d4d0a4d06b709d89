#pragma once
// The head of an upstream request as it goes on the wire: the target as
// parseUpstreamAddress made it, dot segments included; Host, gzip asked for,
// and for a POST its type and length. No user agent, no cookies, nothing
// else of our own.
#include "api/upstream/wire/redirect_policy.hpp"
#include "api/upstream/upstream_address.hpp"

#include <string>

namespace quenvar::api {

std::string requestHead(const upstreamRequest& request, const upstreamAddress& address);

} // namespace quenvar::api
