// Where each request ends, read by the server as a proxy in front of it
// would, and replies to HEAD framed so that a strict client stays in step:
// the API's routes served on a loopback port.
#include "integration/served_api.hpp"
#include "support/framing_rows.hpp"
#include "support/strict_head_check.hpp"

namespace quenvar::test {
namespace {

TEST(requestFraming, eachRowIsAnsweredAndClosedAsItsFramingSays) {
  servedApi api(api::builtInUpstream());
  for (const auto& row : framingRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(observeFraming(api.port(), row.request), row.statuses);
  }
}

// Without the console's front layer the router redirects, with no body for
// any method.
TEST(requestFraming, headRepliesOfTheRoutesReadStrictly) {
  servedApi api(api::builtInUpstream());
  EXPECT_EQ(strictHeadProblems(api.port(), {{"/hello", 405}, {"/nothing-here", 404}, {"//hello", 301}}), "");
}

} // namespace
} // namespace quenvar::test
