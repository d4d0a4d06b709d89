// A request that names this server in its Via field came back through it.
#include "api/request_loop.hpp"

#include <gtest/gtest.h>

namespace quenvar::api {
namespace {

TEST(requestLoop, aViaFieldNamingThisServerMarksARequestThatCameBack) {
  const std::pair<std::vector<std::pair<std::string_view, std::string_view>>, bool> rows[] = {
      {{}, false},
      {{{"Via", "1.1 quenvar"}}, true},
      {{{"via", "HTTP/1.1 Quenvar"}}, true},
      {{{"Via", "1.0 fred, 1.1 quenvar (balanced)"}}, true},
      {{{"Via", "1.1 edge"}, {"Via", " 1.1 QUENVAR "}}, true},
      {{{"Via", "1.1 quenvar-other"}}, false},
      {{{"Via", "1.1 proxy (quenvar)"}}, false},
      {{{"Via", "quenvar"}}, false},
      {{{"X-Via", "1.1 quenvar"}}, false},
  };
  for (const auto& [headers, looped] : rows) {
    http::request r;
    r.headers = headers;
    EXPECT_EQ(cameThroughThisServer(r), looped) << (headers.empty() ? "none" : headers.back().second);
  }
}

} // namespace
} // namespace quenvar::api
