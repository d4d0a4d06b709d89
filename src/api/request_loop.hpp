#pragma once
// A request that has already passed through this server: page requests name
// it in their Via field, so a page host that sends one back to the API
// (through a balancer in front of several instances, where no address gives
// it away) is known by it.
#include "http/request.hpp"

namespace quenvar::api {

// Whether any Via field of r names this server as a recipient.
bool cameThroughThisServer(const http::request& r);

} // namespace quenvar::api
