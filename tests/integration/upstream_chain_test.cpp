// The search and detail chains end to end against the fake upstream: what
// reaches the upstream, what the caller gets, and one reply per failure.
#include "integration/chain_fixture.hpp"

#include <functional>

namespace quenvar::test {
namespace {

using chain = apiOverFakeUpstream;

TEST_F(chain, searchPassesTheAnalysisOnChunkedAndTellsTheUpstreamTheDecodedKeyword) {
  const std::string analysis(700, 'x'); // from 512 bytes on the reply is chunked
  scriptChain("<p>a&b</p>", analysis);
  upstream.on("POST", "/api/analysis/search", [&](const recordedRequest&) {
    auto reply = textReply(500, analysis, "text/plain"); // the upstream's status is not passed on
    return reply;
  });
  const auto reply = ask("/search?keyword=a+b%26c");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(reply->chunked);
  EXPECT_EQ(reply->body, analysis);

  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/search?keyword=a+b%26c");
  EXPECT_EQ(seen[1].target, "/page");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].target, "/api/analysis/search");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].header("Content-Length"), std::to_string(seen[2].body.size()));
  EXPECT_EQ(seen[2].body, R"({"html":"\u003cp\u003ea\u0026b\u003c/p\u003e","keyword":"a b\u0026c"})");
  expectUpstreamConnectionsClosed();
}

TEST_F(chain, detailSendsTheIdAsOnePathSegmentAndAShortAnalysisWithItsLength) {
  scriptChain("<html>页面</html>", R"({"score":1})");
  const auto reply = ask("/company/a%20b%3F%23%3B");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_FALSE(reply->chunked);
  EXPECT_EQ(reply->header("Content-Length"), "11");
  EXPECT_EQ(reply->body, R"({"score":1})");
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/detail/a%20b%3F%23%3B");
  EXPECT_EQ(seen[2].target, "/api/analysis/detail");
  EXPECT_EQ(seen[2].body, R"({"companyId":"a b?#;","html":"\u003chtml\u003e页面\u003c/html\u003e"})");
}

// The upstream sees no header of the server's own beyond the ones it needs.
TEST_F(chain, requestsCarryOnlyTheHeadersTheUpstreamNeeds) {
  scriptChain("page", "done");
  ASSERT_TRUE(ask("/search?keyword=k"));
  for (const auto& request : upstream.requests()) {
    SCOPED_TRACE(request.method + " " + request.target);
    EXPECT_TRUE(request.tls);
    EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
    for (const char* absent : {"Accept", "Expect", "Cookie", "Authorization", "Origin", "Proxy-Connection"})
      EXPECT_FALSE(request.header(absent)) << absent;
    if (request.method == "GET") {
      EXPECT_FALSE(request.header("Content-Type"));
    }
  }
}

TEST_F(chain, anEmptyAnalysisReplyIsAnEmptyBodyWithStatus200) {
  scriptChain("page", "");
  const auto reply = ask("/search?keyword=k");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_EQ(reply->body, "");
}

// Everything compressed arrives decoded: the envelope, the page and the
// analysis.
TEST_F(chain, gzipRepliesAreDecodedAtEveryStep) {
  const std::string pageAddress = upstream.httpsBase() + "page";
  auto zipped = [](scriptedReply reply) {
    reply.gzip = true;
    return reply;
  };
  upstream.onPrefix("GET", "/api/search", [=](const recordedRequest&) {
    return zipped(textReply(200, envelope(200, pageAddress), "application/json"));
  });
  upstream.on("GET", "/page", zipped(textReply(200, "<b>zipped page</b>", "text/html")));
  upstream.on("POST", "/api/analysis/search", zipped(textReply(200, std::string(3000, 'z'))));
  const auto reply = ask("/search?keyword=z");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, std::string(3000, 'z'));
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].body, R"({"html":"\u003cb\u003ezipped page\u003c/b\u003e","keyword":"z"})");
}

TEST_F(chain, upstreamErrorStatusesAreUsedLikeSuccess) {
  const std::string pageAddress = upstream.httpBase() + "page"; // plain http is fine for a page
  upstream.onPrefix("GET", "/api/detail/", [=](const recordedRequest&) {
    return textReply(404, envelope(200, pageAddress), "text/html");
  });
  upstream.on("GET", "/page", textReply(500, "error page"));
  upstream.on("POST", "/api/analysis/detail", textReply(503, "analysis anyway"));
  const auto reply = ask("/company/7");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "analysis anyway");
  EXPECT_FALSE(upstream.requests().at(1).tls);
}

struct failureCase {
  const char* name;
  const char* target;
  // Scripts the upstream for this case; the chain's other steps succeed.
  std::function<void(fakeUpstream&)> script;
  int status;
  std::string body;
};

scriptedReply envelopeReply(const std::string& body) { return textReply(200, body, "application/json"); }

void envelopeSays(fakeUpstream& up, const std::string& body) {
  up.onPrefix("GET", "/api/search", [=](const recordedRequest&) { return envelopeReply(body); });
  up.onPrefix("GET", "/api/detail/", [=](const recordedRequest&) { return envelopeReply(body); });
}

scriptedReply brokenOff(std::string start) {
  auto reply = textReply(200, std::move(start));
  reply.end = scriptedReply::ending::abruptClose;
  return reply;
}

// start, then 'a' without end: only a size limit stops the reader before
// the budget does.
scriptedReply endless(std::string start) {
  auto reply = textReply(200, std::move(start));
  reply.generator = [](std::string& out) {
    out.assign(64 * 1024, 'a');
    return out.size();
  };
  return reply;
}

// Ten requests in a row are allowed for one call; this makes eleven.
scriptedReply endlessRedirect(fakeUpstream& up) { return redirectReply(307, up.httpsBase() + "loop"); }

std::string errorBody(int status, const char* message) {
  return "{\"code\":" + std::to_string(status) + ",\"message\":\"" + message + "\"}\n";
}

const failureCase failureCases[] = {
    {"searchEnvelopeCallFails", "/search?keyword=k",
     [](fakeUpstream& up) { up.onPrefix("GET", "/api/search", [&up](auto&) { return endlessRedirect(up); }); },
     502, errorBody(502, "外部服务请求失败")},
    {"detailEnvelopeCallFails", "/company/1",
     [](fakeUpstream& up) { up.onPrefix("GET", "/api/detail/", [&up](auto&) { return endlessRedirect(up); }); },
     502, errorBody(502, "详情服务请求失败")},
    {"searchEnvelopeIsAnHtmlPage", "/search?keyword=k",
     [](fakeUpstream& up) { envelopeSays(up, "<html>502 Bad Gateway</html>"); }, 500,
     errorBody(500, "响应解析失败")},
    {"detailEnvelopeIsNotJson", "/company/1", [](fakeUpstream& up) { envelopeSays(up, "oops"); }, 500,
     errorBody(500, "详情响应解析失败")},
    {"searchEnvelopeBreaksOff", "/search?keyword=k",
     [](fakeUpstream& up) { up.onPrefix("GET", "/api/search", [](auto&) { return brokenOff("{\"code\":2"); }); },
     500, errorBody(500, "响应解析失败")},
    {"searchEnvelopeWithoutEndIsRefusedAtItsLimit", "/search?keyword=k",
     [](fakeUpstream& up) { up.onPrefix("GET", "/api/search", [](auto&) { return endless("{\"msg\":\""); }); },
     500, errorBody(500, "响应解析失败")},
    {"searchCodeNot200IsTheRecord", "/search?keyword=k",
     [](fakeUpstream& up) { envelopeSays(up, R"({"data":"x","extra":1,"code":404,"msg":"无"})"); }, 200,
     "{\"code\":404,\"msg\":\"无\",\"data\":\"x\"}\n"},
    {"detailCodeNot200IsTheRecord", "/company/1",
     [](fakeUpstream& up) { envelopeSays(up, R"({"code":404,"msg":"m","data":"http://127.0.0.1:1/"})"); },
     200, "{\"code\":404,\"msg\":\"m\",\"data\":\"http://127.0.0.1:1/\"}\n"},
    {"searchEmptyDataFailsThePageCall", "/search?keyword=k",
     [](fakeUpstream& up) { envelopeSays(up, R"({"code":200,"msg":"ok","data":""})"); }, 502,
     errorBody(502, "内容获取失败")},
    {"detailEmptyDataIsTheRecord", "/company/1",
     [](fakeUpstream& up) { envelopeSays(up, R"({"code":500,"msg":"ok"})"); }, 200,
     "{\"code\":500,\"msg\":\"ok\",\"data\":\"\"}\n"},
    {"detailEmptyDataWithCode200IsTheRecord", "/company/1",
     [](fakeUpstream& up) { envelopeSays(up, "null"); }, 200, "{\"code\":0,\"msg\":\"\",\"data\":\"\"}\n"},
    {"searchPageAddressNotHttp", "/search?keyword=k",
     [](fakeUpstream& up) { envelopeSays(up, R"({"code":200,"data":"ftp://127.0.0.1/page"})"); }, 502,
     errorBody(502, "内容获取失败")},
    {"detailPageAddressRelative", "/company/1",
     [](fakeUpstream& up) { envelopeSays(up, R"({"code":200,"data":"/page"})"); }, 502,
     errorBody(502, "详情内容获取失败")},
    {"searchPageBreaksOff", "/search?keyword=k",
     [](fakeUpstream& up) { up.on("GET", "/page", brokenOff("<html>")); }, 500, errorBody(500, "内容读取失败")},
    {"detailPageBreaksOff", "/company/1", [](fakeUpstream& up) { up.on("GET", "/page", brokenOff("<html>")); },
     500, errorBody(500, "详情内容读取失败")},
    {"detailPageWithoutEndIsRefusedAtItsLimit", "/company/1",
     [](fakeUpstream& up) { up.on("GET", "/page", endless("<html>")); }, 500, errorBody(500, "详情内容读取失败")},
    {"searchAnalysisCallFails", "/search?keyword=k",
     [](fakeUpstream& up) { up.on("POST", "/api/analysis/search", [&up](auto&) { return endlessRedirect(up); }); },
     502, errorBody(502, "分析服务请求失败")},
    {"detailAnalysisCallFails", "/company/1",
     [](fakeUpstream& up) { up.on("POST", "/api/analysis/detail", [&up](auto&) { return endlessRedirect(up); }); },
     502, errorBody(502, "详情分析提交失败")},
    {"analysisBreakingOffBeforeAnythingWentOutIsTheCallsFailure", "/company/1",
     [](fakeUpstream& up) { up.on("POST", "/api/analysis/detail", brokenOff("partial")); }, 502,
     errorBody(502, "详情分析提交失败")},
};

class chainFailures : public apiOverFakeUpstream, public ::testing::WithParamInterface<failureCase> {};

TEST_P(chainFailures, endInOneReplyAndCloseEveryUpstreamConnection) {
  const auto& c = GetParam();
  scriptChain("page", "analysis");
  upstream.on("POST", "/loop", [this](auto&) { return endlessRedirect(upstream); });
  upstream.on("GET", "/loop", [this](auto&) { return endlessRedirect(upstream); });
  c.script(upstream);
  const auto reply = ask(c.target);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_EQ(reply->body, c.body);
  expectUpstreamConnectionsClosed();
}

INSTANTIATE_TEST_SUITE_P(table, chainFailures, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quenvar::test
