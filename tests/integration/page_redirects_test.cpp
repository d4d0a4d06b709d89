// A page host chooses where its redirects lead: never to this server's own
// API (one request would otherwise nest chains without end), never further
// inside a network than the page the upstream named, and a request that
// comes back through this server some other way is known by its CDN-Loop
// field.
#include "integration/served_api.hpp"
#include "support/fake_upstream.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quenvar::test {
namespace {

std::size_t countOf(const fakeUpstream& upstream, std::string_view method, std::string_view path) {
  const auto requests = upstream.requests();
  return std::count_if(requests.begin(), requests.end(),
                       [&](const recordedRequest& r) { return r.method == method && r.path() == path; });
}

// The upstream names its own page, which redirects as the test says.
struct redirectingPage {
  explicit redirectingPage(std::string location) {
    const std::string envelope = R"({"code":200,"msg":"ok","data":")" + upstream.httpBase() + "page\"}";
    upstream.onPrefix("GET", "/api/search", [envelope](auto&) { return textReply(200, envelope, "application/json"); });
    upstream.on("GET", "/page", redirectReply(302, std::move(location)));
    upstream.on("POST", "/api/analysis/search", textReply(200, "analysed", "application/json"));
  }
  fakeUpstream upstream;
};

TEST(pageRedirects, toThisServersOwnApiEndAtTheFirstLevel) {
  for (const std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    redirectingPage page("");
    servedApi api({page.upstream.httpsBase() + "api/", throwawayCertificates().caFile});
    const std::string self = "http://" + host + ":" + std::to_string(api.port()) + "/search?keyword=again";
    page.upstream.on("GET", "/page", redirectReply(302, self));
    const auto reply = api.ask("/search?keyword=first");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body, "{\"code\":502,\"message\":\"内容获取失败\"}\n");
    EXPECT_EQ(countOf(page.upstream, "GET", "/api/search"), 1u) << "no nested chain began";
    EXPECT_EQ(countOf(page.upstream, "POST", "/api/analysis/search"), 0u);
  }
}

// On Linux 0.0.0.0 reaches this machine; it is no address a page may name.
TEST(pageRedirects, toAnUnspecifiedAddressAreRefusedWithNothingSent) {
  fakeUpstream target;
  ASSERT_TRUE(target.listening());
  target.on("GET", "/secret", textReply(200, "internal"));
  redirectingPage page("http://0.0.0.0:" + std::to_string(target.httpPort()) + "/secret");
  servedApi api({page.upstream.httpsBase() + "api/", throwawayCertificates().caFile});
  const auto reply = api.ask("/search?keyword=x");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(target.connectionsAccepted(), 0u);
}

TEST(pageRedirects, pageRequestsNameThisServerInCdnLoopAndARequestThatCameBackIsRefused) {
  fakeUpstream upstream;
  const std::string envelope = R"({"code":200,"msg":"ok","data":")" + upstream.httpBase() + "page\"}";
  upstream.onPrefix("GET", "/api/search", [envelope](auto&) { return textReply(200, envelope, "application/json"); });
  upstream.on("GET", "/page", textReply(200, "<p>page</p>", "text/html"));
  upstream.on("POST", "/api/analysis/search", textReply(200, "analysed", "application/json"));
  servedApi api({upstream.httpsBase() + "api/", throwawayCertificates().caFile});
  const auto reply = api.ask("/search?keyword=x");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  for (const auto& request : upstream.requests())
    EXPECT_EQ(request.header("CDN-Loop").value_or(""), request.path() == "/page" ? "quenvar" : "") << request.path();

  const std::size_t before = upstream.requests().size();
  for (const std::string loop : {"quenvar", "balancer.example, quenvar"}) {
    const auto looped = api.ask("/search?keyword=x", "CDN-Loop: " + loop + "\r\n");
    ASSERT_TRUE(looped);
    EXPECT_EQ(looped->status, 508);
    EXPECT_EQ(looped->body, "{\"code\":508,\"message\":\"检测到请求循环\"}\n");
    const auto detail = api.ask("/company/7", "CDN-Loop: " + loop + "\r\n");
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->status, 508);
  }
  EXPECT_EQ(upstream.requests().size(), before) << "no call was made for them";
  const auto proxied = api.ask("/search?keyword=x", "CDN-Loop: balancer.example\r\nVia: 1.1 quenvar\r\n");
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->status, 200) << "another's CDN-Loop, or a Via, is no loop";
}

} // namespace
} // namespace quenvar::test
