// When a reply head may be taken: after exactly one send, and after the
// certificate check passed where the client runs one.
#include "api/upstream/send_progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quenvar::api {
namespace {

TEST(sendProgress, aHeadIsTakenOnlyAfterOneSendWhoseCheckPassed) {
  struct row {
    const char* what;
    bool checks;
    std::vector<bool> sends; // what the certificate check said at each send
    std::vector<bool> allowed;
    bool admits;
  };
  const row rows[] = {
      {"one plain send", false, {false}, {true}, true},
      {"one send whose certificate passed", true, {true}, {true}, true},
      {"a refused certificate", true, {false}, {false}, false},
      {"no send notification at all", true, {}, {}, false},
      {"no send notification, nothing to check", false, {}, {}, false},
      {"a resend on a fresh connection", false, {false, false}, {true, false}, false},
      {"a resend whose certificate passed", true, {true, true}, {true, false}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sendProgress progress(r.checks);
    for (std::size_t i = 0; i < r.sends.size(); ++i) EXPECT_EQ(progress.sending(r.sends[i]), r.allowed[i]);
    EXPECT_EQ(progress.admitsHead(), r.admits);
  }
}

} // namespace
} // namespace quenvar::api
