#include "api/upstream/tls/certificate_checks.hpp"

namespace quenvar::api {
namespace {

// Every check brings its own work; nothing is shared between them.
std::vector<std::string> noSharedWork(const std::string&) { return {}; }

} // namespace

// Never destroyed: a thread may be blocked in a check at exit.
blockingPool& upstreamCertificateChecks() {
  static auto* const pool = new blockingPool(4, noSharedWork);
  return *pool;
}

blockingPool& pageCertificateChecks() {
  static auto* const pool = new blockingPool(16, noSharedWork);
  return *pool;
}

} // namespace quenvar::api
