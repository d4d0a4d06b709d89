// Where each request ends, read by the running program as a proxy in front
// of it would, and its replies to HEAD read by a strict client.
#include "e2e/server_fixture.hpp"
#include "support/framing_rows.hpp"
#include "support/strict_head_check.hpp"

namespace quenvar::test {
namespace {

using requestFramingE2e = consoleServer;

TEST_F(requestFramingE2e, eachRowIsAnsweredAndClosedAsItsFramingSays) {
  for (const auto& row : framingRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(observeFraming(apiPort, row.request), row.statuses);
  }
}

// GET gets 28 bytes of greeting for /hello and 41 of anchor for //hello:
// a HEAD reply may not say less.
TEST_F(requestFramingE2e, headRepliesReadStrictly) {
  EXPECT_EQ(strictHeadProblems(apiPort, {{"/hello", 405}, {"/nothing-here", 404}, {"//hello", 301}}), "");
}

} // namespace
} // namespace quenvar::test
