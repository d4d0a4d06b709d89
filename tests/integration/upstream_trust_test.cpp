// The extra CA file the upstream is trusted with: a server it signed is
// trusted at every step of a chain, and without the file every https call
// fails where it is made.
#include "integration/served_api.hpp"
#include "support/fake_upstream.hpp"
#include "support/test_certificates.hpp"

#include <filesystem>

#include <unistd.h>

namespace quenvar::test {
namespace {

struct httpsStep {
  const char* name;
  const char* callFailed; // the step's reply when its call fails
};

// Every step but the named one goes over plain http, so a missing CA file
// can only fail that one.
void scriptChainWithHttpsAt(fakeUpstream& up, const std::string& step) {
  const std::string page = (step == "page" ? up.httpsBase() : up.httpBase()) + "page";
  up.onPrefix("GET", "/api/search", [page](const recordedRequest&) {
    return textReply(200, "{\"code\":200,\"msg\":\"ok\",\"data\":\"" + page + "\"}", "application/json");
  });
  up.on("GET", "/page", textReply(200, "<p>page</p>", "text/html"));
  up.on("POST", "/analysis", textReply(200, "analysed"));
  if (step == "analysis")
    up.on("POST", "/api/analysis/search", redirectReply(307, up.httpsBase() + "analysis"));
  else
    up.on("POST", "/api/analysis/search", textReply(200, "analysed"));
}

TEST(extraCaFile, aServerItSignedIsTrustedAndWithoutItEveryHttpsCallFails) {
  const std::string missing =
      (std::filesystem::temp_directory_path() / ("quenvar-missing-ca-" + std::to_string(::getpid()) + ".pem")).string();
  ASSERT_FALSE(std::filesystem::exists(missing));
  const httpsStep steps[] = {
      {"envelope", "外部服务请求失败"},
      {"page", "内容获取失败"},
      {"analysis", "分析服务请求失败"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    fakeUpstream upstream;
    ASSERT_TRUE(upstream.listening());
    scriptChainWithHttpsAt(upstream, step.name);
    const std::string base = (std::string(step.name) == "envelope" ? upstream.httpsBase() : upstream.httpBase()) + "api/";

    servedApi trusting({base, throwawayCertificates().caFile});
    const auto trusted = trusting.ask("/search?keyword=k");
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->status, 200);
    EXPECT_EQ(trusted->body, "analysed");

    servedApi without({base, missing});
    const auto failed = without.ask("/search?keyword=k");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 502);
    EXPECT_EQ(failed->body, std::string("{\"code\":502,\"message\":\"") + step.callFailed + "\"}\n");
  }
}

} // namespace
} // namespace quenvar::test
