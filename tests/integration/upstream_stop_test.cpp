// Ending the server while a chain waits on the upstream: the caller's
// connection is cut and everything of the request is freed (the sanitizer
// builds report a leak otherwise).
#include "integration/served_api.hpp"
#include "support/fake_upstream.hpp"
#include "support/test_certificates.hpp"

#include <chrono>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;

TEST(serverStop, aChainWaitingOnADelayedEnvelopeIsCutAndFreedByClose) {
  fakeUpstream upstream;
  ASSERT_TRUE(upstream.listening());
  auto late = textReply(200, "{\"code\":7}", "application/json");
  late.headDelay = 20s;
  upstream.onPrefix("GET", "/api/search", [late](const recordedRequest&) { return late; });
  servedApi api({upstream.httpsBase() + "api/", throwawayCertificates().caFile});

  rawClient caller(api.port());
  ASSERT_TRUE(caller.send("GET /search?keyword=k HTTP/1.1\r\nHost: api\r\n\r\n"));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (upstream.requests().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(upstream.requests().size(), 1u) << "the envelope call never reached the upstream";

  api.closeAndDestroy();
  EXPECT_TRUE(caller.waitForClose(1s));
  EXPECT_TRUE(upstream.waitForOpenConnections(0, 1s)) << "the upstream call's connection is still open";
}

} // namespace
} // namespace quenvar::test
