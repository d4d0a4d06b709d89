// How upstream calls behave under the chain: redirects, the 10-second budget,
// back-pressure from a slow caller and a caller that leaves mid-stream.
#include "integration/chain_fixture.hpp"
#include "support/gzip_codec.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <future>

namespace quenvar::test {
namespace {

using calls = apiOverFakeUpstream;
using namespace std::chrono_literals;

TEST_F(calls, aPostRedirectedWith302BecomesAGetWithoutBody) {
  scriptChain("page", "unused");
  upstream.on("POST", "/api/analysis/search", redirectReply(302, "/after"));
  upstream.on("GET", "/after", textReply(200, "fetched by GET"));
  const auto reply = ask("/search?keyword=k");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fetched by GET");
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].method, "GET");
  EXPECT_EQ(seen[3].body, "");
  EXPECT_FALSE(seen[3].header("Content-Type"));
}

TEST_F(calls, aPostRedirectedWith307IsSentAgainWithItsBody) {
  scriptChain("page", "unused");
  upstream.on("POST", "/api/analysis/detail", redirectReply(307, upstream.httpBase() + "again"));
  upstream.on("POST", "/again", textReply(200, "posted twice"));
  const auto reply = ask("/company/9");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "posted twice");
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, seen[2].body);
  EXPECT_EQ(seen[3].header("Content-Type"), "application/json");
}

// A redirect status with an empty Location names nowhere to go: it is the
// reply.
TEST_F(calls, aRedirectStatusWithAnEmptyLocationIsTheFinalReply) {
  scriptChain("page", "unused");
  auto nowhere = textReply(302, "the analysis itself");
  nowhere.headers.emplace_back("Location", "");
  upstream.on("POST", "/api/analysis/search", nowhere);
  const auto reply = ask("/search?keyword=k");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "the analysis itself");
  EXPECT_EQ(upstream.requests().size(), 3u);
}

// A server may close a kept-alive connection just as the next request goes
// out. That request is not sent again on a new connection: a second page
// fetch or a second analysis costs the upstream. The three calls of a chain
// still share one connection.
TEST_F(calls, aRequestLostOnAReusedConnectionFailsAndIsNotSentAgain) {
  struct lostStep {
    std::string method, path, ask, message;
  };
  const lostStep steps[] = {
      {"GET", "/page", "/search?keyword=k", "内容获取失败"},
      {"POST", "/api/analysis/detail", "/company/1", "详情分析提交失败"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method + " " + step.path);
    scriptChain("page", "analysis");
    scriptedReply dropped;
    dropped.end = scriptedReply::ending::noReply;
    upstream.on(step.method, step.path, dropped);
    const auto requestsBefore = upstream.requests().size();

    const auto reply = ask(step.ask);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body, "{\"code\":502,\"message\":\"" + step.message + "\"}\n");
    const auto seen = upstream.requests();
    const auto sent = std::count_if(seen.begin() + requestsBefore, seen.end(),
                                    [&](const recordedRequest& r) { return r.path() == step.path; });
    EXPECT_EQ(sent, 1);
  }
  // The loss above happened on a reused connection: a whole chain still
  // makes its three calls over one.
  scriptChain("page", "analysis");
  const auto connectionsBefore = upstream.connectionsAccepted();
  const auto reply = ask("/company/1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(upstream.connectionsAccepted() - connectionsBefore, 1u);
  expectUpstreamConnectionsClosed();
}

// An analysis whose body breaks off (a reset, a close without close_notify,
// the budget) is never framed as a whole reply: once its head has gone out
// the caller's reply is cut, without its last chunk, and the connection
// closes; while the first 512 bytes were still gathered, nothing had gone
// out and the caller gets the call's failure instead.
TEST_F(calls, anAnalysisThatBreaksOffReachesTheCallerCutOrAsTheCallsFailure) {
  const auto brokenAfter = [](std::string bytes, bool chunked, std::optional<std::size_t> announced) {
    auto reply = textReply(200, std::move(bytes), "application/json");
    reply.chunked = chunked;
    reply.contentLength = announced;
    reply.end = scriptedReply::ending::abruptClose;
    return reply;
  };
  scriptedReply trickle = textReply(200, "", "application/json");
  trickle.chunked = true;
  trickle.pieces.clear();
  for (int i = 0; i < 24; ++i) trickle.pieces.push_back({std::string(1000, 't'), 500ms}); // 12 s in all
  struct breakOff {
    const char* name;
    scriptedReply reply;
    std::size_t sentBeforeBreak; // 0: nothing reaches the caller
  };
  const breakOff cases[] = {
      {"halfOfItsLength", brokenAfter(std::string(50000, 'a'), false, 100000), 50000},
      {"chunked", brokenAfter(std::string(2000, 'c'), true, std::nullopt), 2000},
      {"tricklingPastTheBudget", trickle, 9000},
      {"withinTheFirst512Bytes", brokenAfter(std::string(300, 'e'), false, std::nullopt), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptChain("page", "unused");
    upstream.on("POST", "/api/analysis/search", c.reply);
    rawClient caller(port);
    ASSERT_TRUE(caller.send("GET /search?keyword=k HTTP/1.1\r\nHost: api\r\n\r\n"));
    const auto reply = caller.readReply(false, 15s);
    if (c.sentBeforeBreak == 0) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 502);
      EXPECT_EQ(reply->body, "{\"code\":502,\"message\":\"分析服务请求失败\"}\n");
      continue;
    }
    EXPECT_FALSE(reply) << "a whole reply came: " << reply->body.size() << " bytes";
    EXPECT_TRUE(caller.waitForClose(5s));
    const std::string& got = caller.buffered();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
    EXPECT_NE(got.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_GE(got.size(), c.sentBeforeBreak);
    EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << "the last chunk was sent";
  }
  expectUpstreamConnectionsClosed();
}

// Dot segments in a page address are the upstream's to resolve.
TEST_F(calls, thePageAddressIsRequestedAsTheEnvelopeWroteIt) {
  scriptChain("page", "analysis");
  const std::string written = "/a/../b/./c/%2E%2E/d";
  upstream.onPrefix("GET", "/api/search", [&](const recordedRequest&) {
    return textReply(200, envelope(200, upstream.httpsBase() + written.substr(1)), "application/json");
  });
  upstream.onPrefix("GET", "/a/", [](const recordedRequest&) { return textReply(200, "page"); });
  const auto reply = ask("/search?keyword=k");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, written);
}

// Only gzip was asked for: gzip under either name, stacked, is read; a
// coding never asked for is not, even one zlib could decode.
TEST_F(calls, aPageIsReadInTheCodingsAskedForAndFailsInAnyOther) {
  const std::string page = "<p>" + std::string(3000, 'z') + "</p>";
  std::string deflated(compressBound(page.size()), '\0');
  uLongf deflatedSize = deflated.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(deflated.data()), &deflatedSize,
                     reinterpret_cast<const Bytef*>(page.data()), page.size()),
            Z_OK);
  deflated.resize(deflatedSize);
  struct coded {
    std::string coding, body;
    bool readable;
  };
  const coded pages[] = {
      {"x-gzip", gzip(page), true},
      {"gzip, X-GZIP", gzip(gzip(page)), true},
      {"identity", page, true},
      {"deflate", deflated, false},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.coding);
    scriptChain("unused", "analysed");
    auto reply = textReply(200, p.body, "text/html");
    reply.headers.emplace_back("Content-Encoding", p.coding);
    upstream.on("GET", "/page", reply);
    const auto before = upstream.requests().size();
    const auto answer = ask("/search?keyword=k");
    ASSERT_TRUE(answer);
    const auto seen = upstream.requests();
    if (p.readable) {
      EXPECT_EQ(answer->status, 200);
      ASSERT_EQ(seen.size() - before, 3u);
      EXPECT_NE(seen.back().body.find(std::string(3000, 'z')), std::string::npos);
    } else {
      EXPECT_EQ(answer->status, 500);
      EXPECT_EQ(answer->body, "{\"code\":500,\"message\":\"内容读取失败\"}\n");
      EXPECT_EQ(seen.size() - before, 2u);
    }
  }
}

// /hop/N redirects to /hop/N-1; /hop/0 answers with a record.
void scriptHops(fakeUpstream& up, int firstHop) {
  up.onPrefix("GET", "/api/search", [=](auto&) { return redirectReply(302, "/hop/" + std::to_string(firstHop)); });
  up.onPrefix("GET", "/hop/", [](const recordedRequest& r) {
    const int n = std::stoi(r.path().substr(5));
    return n == 0 ? textReply(200, R"({"code":7})") : redirectReply(301, "../hop/" + std::to_string(n - 1));
  });
}

TEST_F(calls, tenRequestsInARowAreFollowedAndAnEleventhIsRefused) {
  scriptHops(upstream, 8); // the envelope request, eight hops and /hop/0: ten requests
  auto reply = ask("/search?keyword=k");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"code\":7,\"msg\":\"\",\"data\":\"\"}\n");
  EXPECT_EQ(upstream.requests().size(), 10u);

  scriptHops(upstream, 9);
  reply = ask("/search?keyword=k");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(upstream.requests().size(), 20u) << "the tenth reply's redirect is not followed";
}

// Both waits run at once, so the test takes the budget once.
TEST_F(calls, theTenSecondBudgetCutsAStalledEnvelopeAndAStalledAnalysis) {
  scriptChain("page", "unused");
  scriptedReply stalledEnvelope = textReply(200, "{\"code\":200,");
  stalledEnvelope.end = scriptedReply::ending::stall;
  upstream.onPrefix("GET", "/api/search", [=](auto&) { return stalledEnvelope; });
  scriptedReply stalledAnalysis;
  stalledAnalysis.pieces = {{std::string(600, 'a')}, {"more", std::chrono::milliseconds(200)}};
  stalledAnalysis.chunked = true;
  stalledAnalysis.end = scriptedReply::ending::stall;
  upstream.on("POST", "/api/analysis/detail", stalledAnalysis);

  const auto started = std::chrono::steady_clock::now();
  const auto patience = std::chrono::seconds(20);
  auto search = std::async(std::launch::async, [&] { return ask("/search?keyword=k", patience); });
  auto detail = std::async(std::launch::async, [&] { return ask("/company/1", patience); });
  const auto searchReply = search.get();
  const auto detailReply = detail.get();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(15)) << "the budget, not the caller's patience, ended both";
  ASSERT_TRUE(searchReply);
  EXPECT_EQ(searchReply->status, 500);
  EXPECT_EQ(searchReply->body, "{\"code\":500,\"message\":\"响应解析失败\"}\n");
  EXPECT_FALSE(detailReply) << "the analysis cut by the budget went out as a whole reply";
  expectUpstreamConnectionsClosed();
}

// An analysis that would go on for gigabytes, read by a caller that stops
// reading and then leaves.
TEST_F(calls, aSlowCallerSlowsTheUpstreamAndACallerThatLeavesEndsTheCopy) {
  scriptChain("page", "unused");
  auto produced = std::make_shared<std::atomic<std::size_t>>(0);
  upstream.on("POST", "/api/analysis/search", [produced](auto&) {
    scriptedReply endless;
    endless.generator = [produced](std::string& out) -> std::size_t {
      if (*produced >= (std::size_t{4} << 30)) return 0;
      out.assign(64 * 1024, 'g');
      *produced += out.size();
      return out.size();
    };
    return endless;
  });
  {
    rawClient caller(port);
    ASSERT_TRUE(caller.send("GET /search?keyword=k HTTP/1.1\r\nHost: api\r\n\r\n"));
    ASSERT_TRUE(upstream.waitForOpenConnections(1, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Socket buffers on both hops hold some megabytes; unbounded relaying
    // would have moved far more in a second.
    EXPECT_LT(produced->load(), std::size_t{64} << 20);
  }
  expectUpstreamConnectionsClosed();
  const auto hello = ask("/hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
}

} // namespace
} // namespace quenvar::test
