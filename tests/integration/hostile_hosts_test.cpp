// Page hosts are anyone's: what a hostile or slow one can make the client
// hold, and how long. Framing that never ends, a flood of TLS messages after
// the handshake, a renegotiation, certificates that only lenient name checks
// accept, and a name whose lookup never answers.
#include "integration/client_loop.hpp"
#include "integration/heap_watch.hpp"
#include "integration/served_api.hpp"
#include "support/fake_upstream.hpp"
#include "support/misbehaving_peers.hpp"
#include "support/test_certificates.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

namespace quenvar::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using api::upstreamError;

api::upstreamSettings trusting() { return {"", throwawayCertificates().caFile, {}}; }

boost::system::result<std::string> fetchOnLoop(const std::string& address, api::upstreamSettings settings = trusting()) {
  return onLoop<boost::system::result<std::string>>([&](asio::any_io_executor executor) {
    return [](asio::any_io_executor executor, std::string address,
              api::upstreamSettings settings) -> asio::awaitable<boost::system::result<std::string>> {
      auto client = api::makeUpstreamClient(executor, settings);
      co_return co_await fetchBody(*client, address);
    }(executor, address, settings);
  });
}

// Beast's parser waits for a chunk-size line with its extensions, a trailer
// section and a head until each is whole; the bytes waiting are not body,
// so no body limit counts them.
TEST(hostilePageHost, framingThatNeverEndsFailsAsABadReplyAndHoldsLittle) {
  struct endless {
    const char* name;
    const char* start;
    const char* filler;
  };
  const endless cases[] = {
      {"chunkExtension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", "x"},
      {"trailerSection", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n", "X-Pad: y\r\n"},
      {"head", "HTTP/1.1 200 OK\r\n", "X-Pad: y\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endlessPeer peer(c.start, c.filler);
    ASSERT_TRUE(peer.listening());
    const auto started = clock::now();
    heapWatch heap;
    const auto body = fetchOnLoop(peer.base() + "page");
    const auto grew = heap.peakGrowth();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), upstreamError::badReply);
    EXPECT_LT(clock::now() - started, 10s) << "within the call's budget";
    EXPECT_LT(grew, 512u * 1024) << "the heap grew by " << grew << " bytes";
  }
}

asio::awaitable<void> sleepFor(asio::any_io_executor executor, std::chrono::milliseconds pause) {
  asio::steady_timer timer(executor, pause);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The client never resumes a session, so tickets beyond a few are a peer
// keeping it busy. Two such hosts on a loop of two threads must leave room
// for the loop's timers, the calls' budgets among them.
TEST(hostilePageHost, aFloodOfSessionTicketsFailsTheCallAndLeavesTheLoopFree) {
  tlsNuisancePeer flood(tlsNuisancePeer::kind::ticketFlood);
  ASSERT_TRUE(flood.listening());
  struct outcome {
    std::mutex lock; // the calls end on either thread
    std::vector<boost::system::error_code> failures;
    clock::duration longestTick{};
  };
  const auto seen = onLoop<std::shared_ptr<outcome>>([&](asio::any_io_executor executor)
                                                         -> asio::awaitable<std::shared_ptr<outcome>> {
    auto out = std::make_shared<outcome>();
    auto running = std::make_shared<std::atomic<int>>(2);
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(executor, [](asio::any_io_executor executor, std::string address, std::shared_ptr<outcome> out,
                                  std::shared_ptr<std::atomic<int>> running) -> asio::awaitable<void> {
        auto client = api::makeUpstreamClient(executor, trusting());
        const auto body = co_await fetchBody(*client, address);
        std::lock_guard guard(out->lock);
        out->failures.push_back(body ? boost::system::error_code() : body.error());
        --*running;
      }(executor, flood.base() + "page", out, running), asio::detached);
    }
    for (auto last = clock::now(); *running > 0;) {
      co_await sleepFor(executor, 20ms);
      out->longestTick = std::max(out->longestTick, clock::now() - last);
      last = clock::now();
    }
    co_return out;
  });
  ASSERT_EQ(seen->failures.size(), 2u);
  for (const auto& failure : seen->failures) EXPECT_EQ(failure, upstreamError::badReply);
  EXPECT_LT(seen->longestTick, 1s) << "a timer on the loop waited that long";
}

TEST(hostilePageHost, aFloodOfSessionTicketsLeavesTheServerAnswering) {
  tlsNuisancePeer flood(tlsNuisancePeer::kind::ticketFlood);
  fakeUpstream upstream;
  ASSERT_TRUE(flood.listening() && upstream.listening());
  const std::string page = flood.base() + "page";
  upstream.onPrefix("GET", "/api/search", [page](const recordedRequest&) {
    return textReply(200, "{\"code\":200,\"msg\":\"ok\",\"data\":\"" + page + "\"}", "application/json");
  });
  servedApi api({upstream.httpsBase() + "api/", throwawayCertificates().caFile});
  auto searches = std::async(std::launch::async, [&] { return api.ask("/search?keyword=a"); });
  auto second = std::async(std::launch::async, [&] { return api.ask("/search?keyword=b"); });
  for (const auto until = clock::now() + 5s; upstream.requests().empty() && clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  const auto asked = clock::now();
  const auto hello = api.ask("/hello");
  EXPECT_LT(clock::now() - asked, 1s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  for (auto* search : {&searches, &second}) {
    const auto reply = search->get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body, "{\"code\":502,\"message\":\"内容获取失败\"}\n");
  }
}

// Each renegotiation is a full handshake a peer could ask for again and again
// inside the budget: the client refuses it.
TEST(hostilePageHost, aRenegotiationIsRefused) {
  tlsNuisancePeer peer(tlsNuisancePeer::kind::renegotiation);
  ASSERT_TRUE(peer.listening());
  const auto body = fetchOnLoop(peer.base() + "page");
  EXPECT_FALSE(body) << "answered: " << body.value();
  EXPECT_EQ(peer.renegotiations(), 0u);
}

// A finite-field Diffie-Hellman group is the server's to choose, and a huge
// one costs the io thread most of a second that the budget cannot cut: the
// client offers elliptic-curve key exchange only.
TEST(hostilePageHost, aPageHostOfferingOnlyFiniteFieldKeyExchangeIsRefusedAtTheHandshake) {
  // DHE suites sign with RSA.
  const auto dir = std::filesystem::temp_directory_path() / ("quenvar-dhe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  serverIdentity rsa;
  rsa.rsaKey = true;
  ASSERT_EQ(writeCertificates(dir.string(), rsa), "");
  const auto files = certificatesIn(dir.string());
  {
    tlsNuisancePeer peer(tlsNuisancePeer::kind::dheOnly, files);
    ASSERT_TRUE(peer.listening());
    const auto body = fetchOnLoop(peer.base() + "page", {"", files.caFile, {}});
    EXPECT_FALSE(body) << "answered: " << body.value();
    if (!body) {
      EXPECT_EQ(body.error(), upstreamError::connectFailed);
    }
    EXPECT_EQ(peer.handshakes(), 0u);
  }
  std::filesystem::remove_all(dir);
}

// Host names are matched as browsers match them.
TEST(hostilePageHost, certificateNamesAreMatchedAsBrowsersMatchThem) {
  struct naming {
    const char* name;
    serverIdentity certificate;
    const char* host;
    bool trusted;
  };
  const naming cases[] = {
      {"wholeLabelWildcard", {"anything", "DNS:*.example.test"}, "page.example.test", true},
      {"partialWildcard", {"anything", "DNS:f*.example.test"}, "foo.example.test", false},
      {"commonNameOnly", {"page.example.test", ""}, "page.example.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = std::filesystem::temp_directory_path() / ("quenvar-names-" + std::to_string(::getpid()) + c.name);
    std::filesystem::create_directories(dir);
    ASSERT_EQ(writeCertificates(dir.string(), c.certificate), "");
    const auto files = certificatesIn(dir.string());
    {
      fakeUpstream host(fakeUpstreamOptions{0, 0, files.certFile, files.keyFile});
      ASSERT_TRUE(host.listening());
      host.on("GET", "/page", textReply(200, "page"));
      api::upstreamSettings settings{"", files.caFile, [](const std::string&) {
                                       return std::vector<std::string>{"127.0.0.1"};
                                     }};
      const auto body = fetchOnLoop("https://" + std::string(c.host) + ":" + std::to_string(host.httpsPort()) + "/page",
                                    settings);
      EXPECT_EQ(body.has_value(), c.trusted);
      if (!c.trusted && !body) {
        EXPECT_EQ(body.error(), upstreamError::connectFailed);
      }
    }
    std::filesystem::remove_all(dir);
  }
}

// Pages on a domain whose name server never answers: their lookups hold
// neither an io thread nor the upstream's own lookups, even when there are
// enough of them to take every thread page lookups may have, and each of
// their calls ends at its deadline.
TEST(slowLookup, pageHostsThatNeverAnswerHoldNeitherTheLoopNorTheUpstreamsLookups) {
  constexpr int silentHosts = 16; // as many as page lookups may run at once
  fakeUpstream upstream;
  ASSERT_TRUE(upstream.listening());
  upstream.on("GET", "/api/page", textReply(200, "answered"));
  std::promise<void> answer;
  const std::shared_future<void> answered = answer.get_future().share();
  const std::string port = std::to_string(upstream.httpPort());
  const api::upstreamSettings settings{"http://upstream.test:" + port + "/api/", "",
                                       [answered](const std::string& host) {
                                         if (host != "upstream.test") answered.wait_for(20s);
                                         return std::vector<std::string>{"127.0.0.1"};
                                       }};
  struct outcome {
    std::vector<boost::system::error_code> silent; // on the strand
    boost::system::result<std::string> upstream{std::string()};
    clock::duration silentTook{}, upstreamTook{};
  };
  const auto started = clock::now();
  const auto seen = onLoop<outcome>([&](asio::any_io_executor executor) -> asio::awaitable<outcome> {
    const auto strand = asio::make_strand(executor);
    auto out = std::make_shared<outcome>();
    for (int i = 0; i < silentHosts; ++i) {
      const auto address = "http://silent-" + std::to_string(i) + ".test:" + port + "/page";
      asio::co_spawn(strand, [](asio::any_io_executor executor, api::upstreamSettings settings, std::string address,
                                std::shared_ptr<outcome> out, clock::time_point started) -> asio::awaitable<void> {
        auto client = api::makeUpstreamClient(executor, settings);
        const auto body = co_await fetchBody(*client, address);
        out->silent.push_back(body ? boost::system::error_code() : body.error());
        out->silentTook = clock::now() - started;
      }(strand, settings, address, out, started), asio::detached);
    }
    co_await sleepFor(strand, 200ms); // the silent lookups are under way
    auto client = api::makeUpstreamClient(strand, settings);
    const std::string own = settings.base + "page";
    out->upstream = co_await fetchBody(*client, own);
    out->upstreamTook = clock::now() - started;
    for (const auto until = clock::now() + 15s; out->silent.size() < silentHosts && clock::now() < until;)
      co_await sleepFor(strand, 50ms);
    co_return *out;
  });
  answer.set_value();
  ASSERT_TRUE(seen.upstream) << seen.upstream.error().message();
  EXPECT_EQ(*seen.upstream, "answered");
  EXPECT_LT(seen.upstreamTook, 3s);
  ASSERT_EQ(seen.silent.size(), std::size_t{silentHosts});
  for (const auto& failure : seen.silent) EXPECT_EQ(failure, upstreamError::timedOut);
  EXPECT_GE(seen.silentTook, 9s);
  EXPECT_LT(seen.silentTook, 12s);
}

} // namespace
} // namespace quenvar::test
