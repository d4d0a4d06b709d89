#include "api/upstream/lookups/lookup_lanes.hpp"

namespace quenvar::api {

// Never destroyed: a thread may be blocked in a lookup at exit.
blockingPool& upstreamLookups() {
  static auto* const pool = new blockingPool(4, systemAddresses);
  return *pool;
}

blockingPool& pageLookups() {
  static auto* const pool = new blockingPool(16, systemAddresses);
  return *pool;
}

} // namespace quenvar::api
