#pragma once
// A request that has already passed through this server: page requests name
// it in their CDN-Loop field (RFC 8586), so a page host that sends one back
// to the API (through a balancer in front of several instances, where no
// address gives it away) is known by it.
#include "http/request.hpp"

namespace quenvar::api {

// Whether any CDN-Loop field of r names this server.
bool cameThroughThisServer(const http::request& r);

} // namespace quenvar::api
