// A request that names this server in its CDN-Loop field came back through
// it.
#include "api/request_loop.hpp"

#include <gtest/gtest.h>

namespace quenvar::api {
namespace {

TEST(requestLoop, aCdnLoopFieldNamingThisServerMarksARequestThatCameBack) {
  // Field name and server name match in any case. Values are split at commas and parameters after
  // a semicolon are ignored, so "edge.example:443, quenvar; seen=1" counts while "edge;
  // via=quenvar" does not. Every field of that name is considered, as the row with two shows.
  const std::pair<std::vector<std::pair<std::string_view, std::string_view>>, bool> rows[] = {
      {{}, false},
      {{{"CDN-Loop", "quenvar"}}, true},
      {{{"cdn-loop", "Quenvar"}}, true},
      {{{"CDN-Loop", "edge.example:443, quenvar; seen=1"}}, true},
      {{{"CDN-Loop", "edge"}, {"CDN-Loop", " QUENVAR "}}, true},
      {{{"CDN-Loop", "quenvar-other"}}, false},
      {{{"CDN-Loop", "edge; via=quenvar"}}, false},
      {{{"Via", "1.1 quenvar"}}, false},
  };
  for (const auto& [headers, looped] : rows) {
    http::request r;
    r.headers = headers;
    EXPECT_EQ(cameThroughThisServer(r), looped) << (headers.empty() ? "none" : headers.back().second);
  }
}

} // namespace
} // namespace quenvar::api
