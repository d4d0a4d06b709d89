#pragma once
// The process's lanes for checking a peer's certificate chain where that may
// block: Windows fetches a trusted root it has not installed yet the first
// time a chain needs it. The upstream's own host is checked on a lane of its
// own (4 threads), so page hosts whose checks hang can fill theirs (16
// threads) without holding up the envelope and analysis calls.
#include "api/upstream/blocking/blocking_pool.hpp"

namespace quenvar::api {

blockingPool& upstreamCertificateChecks();
blockingPool& pageCertificateChecks();

} // namespace quenvar::api
