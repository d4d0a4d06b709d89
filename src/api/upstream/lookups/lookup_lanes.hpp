#pragma once
// The process's lanes of name lookups with the system's resolver. The
// upstream's own host names are looked up on a lane of their own (4
// threads), so page hosts whose name servers never answer can fill theirs (16
// threads) without holding up the envelope and analysis calls.
#include "api/upstream/blocking/blocking_pool.hpp"

#include <string>
#include <vector>

namespace quenvar::api {

blockingPool& upstreamLookups();
blockingPool& pageLookups();

// The system's resolver (hosts file, name servers, as the system is set up):
// the addresses of host as literals. Blocks.
std::vector<std::string> systemAddresses(const std::string& host);

} // namespace quenvar::api
