#pragma once
// The requests of the soak run and the reply each must get: cheap ones the
// server answers itself, and analysis chains whose keyword or company id
// tells the fake upstream which fault to play.
#include "expectations.hpp"
#include "http_exchange.hpp"
#include "support/fault_sizes.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

// The body of GET /hello.
extern const std::string greeting;

struct cheapRequest {
  std::string label;
  std::string wire;
  expectation expected;
  int weight;
};

const std::vector<cheapRequest>& cheapRequests();

// Who sends a chain: the chain workers (quick), the stall workers (each
// stall costs the 10-second budget) or the one heavy worker (bombs and
// callers that leave mid-stream).
enum class chainKind { quick, stall, heavy };

struct chainScenario {
  std::string name; // the fault the upstream plays; "ok" for none
  chainKind kind;
  int weight;
};

const std::vector<chainScenario>& chainScenarios();

// The sizes the fake upstream was started with.
struct upstreamSizes : quenvar::test::faultSizes {
  std::size_t analysisBytes = 2048;
};

struct chainRequest {
  std::string label; // scenario and endpoint, for the counts
  std::string target;
  std::string wire;
  expectation expected;
  readLimits limits;
  bool leaveAtOnce = false; // send, then close without reading
};

// The n-th request of a scenario, to /company/{id} or to /search.
chainRequest makeChainRequest(const chainScenario& scenario, bool company, std::uint64_t n,
                              const upstreamSizes& sizes);

} // namespace soak
