// The fake upstream seen from ordinary clients: TLS with the throwaway CA,
// replies made as scripted, and requests recorded as they arrived.
#include "support/fake_upstream.hpp"
#include "support/gzip_codec.hpp"
#include "support/raw_client.hpp"
#include "support/test_certificates.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace quenvar::test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using response = http::response<http::string_body>;
using namespace std::chrono_literals;

// A blocking HTTP/1.1 client on one connection, over TLS that verifies the
// server against the throwaway CA and the name 127.0.0.1, or plain.
class testClient {
public:
  testClient(std::uint16_t port, bool tls) {
    const tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
    if (!tls) {
      plain_.emplace(io_).connect(server, error);
      return;
    }
    context_.load_verify_file(throwawayCertificates().caFile, error);
    auto& stream = secure_.emplace(io_, context_);
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    if (!error) stream.next_layer().connect(server, error);
    if (!error) stream.handshake(ssl::stream_base::client, error);
  }

  response fetch(http::verb method, const std::string& target, std::string body = {}, bool chunked = false) {
    http::request<http::string_body> request(method, target, 11, std::move(body));
    request.set(http::field::host, "127.0.0.1");
    request.set("X-Probe", "1");
    if (chunked)
      request.chunked(true);
    else
      request.prepare_payload();
    response reply;
    if (secure_) exchange(*secure_, request, reply);
    if (plain_) exchange(*plain_, request, reply);
    return reply;
  }

  boost::system::error_code error;

private:
  template <class Stream>
  void exchange(Stream& stream, const http::request<http::string_body>& request, response& reply) {
    if (!error) http::write(stream, request, error);
    if (!error) http::read(stream, buffer_, reply, error);
  }

  asio::io_context io_;
  ssl::context context_{ssl::context::tls_client};
  std::optional<ssl::stream<tcp::socket>> secure_;
  std::optional<tcp::socket> plain_;
  boost::beast::flat_buffer buffer_;
};

TEST(fakeUpstream, servesHttpsToAClientTrustingTheThrowawayCaAndKeepsTheConnection) {
  fakeUpstream upstream;
  ASSERT_TRUE(upstream.listening());
  upstream.on("GET", "/hello", textReply(200, "hi"));
  testClient client(upstream.httpsPort(), true);
  ASSERT_FALSE(client.error) << client.error.message();

  const response hello = client.fetch(http::verb::get, "/hello?x=1");
  EXPECT_EQ(hello.result_int(), 200);
  EXPECT_EQ(hello.body(), "hi");
  EXPECT_EQ(hello[http::field::content_type], "text/plain");
  const response unknown = client.fetch(http::verb::get, "/elsewhere");
  ASSERT_FALSE(client.error) << client.error.message();
  EXPECT_EQ(unknown.result_int(), 404);

  EXPECT_EQ(upstream.connectionsAccepted(), 1u);
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/hello?x=1");
  EXPECT_EQ(seen[0].header("x-probe"), "1");
  EXPECT_TRUE(seen[0].tls);
  EXPECT_EQ(seen[1].path(), "/elsewhere");
}

TEST(fakeUpstream, recordsAChunkedPostOverHttpAndAnswersGzipInDelayedPieces) {
  fakeUpstream upstream;
  scriptedReply reply;
  reply.gzip = true;
  reply.chunked = true;
  reply.pieces = {{"abc"}, {"def", 50ms}};
  upstream.on("POST", "/analysis", reply);
  testClient client(upstream.httpPort(), false);

  const response answer = client.fetch(http::verb::post, "/analysis", "payload", true);
  ASSERT_FALSE(client.error) << client.error.message();
  EXPECT_EQ(answer[http::field::content_encoding], "gzip");
  EXPECT_TRUE(answer.chunked());
  EXPECT_EQ(gunzip(answer.body()), "abcdef");
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_FALSE(seen[0].tls);
}

TEST(fakeUpstream, streamsAGeneratedBodyThroughGzip) {
  fakeUpstream upstream;
  scriptedReply reply;
  reply.gzip = true;
  reply.generator = [n = 0](std::string& out) mutable {
    if (n == 8) return std::size_t{0};
    out.assign(256 * 1024, static_cast<char>('a' + n++));
    return out.size();
  };
  upstream.on("GET", "/big", reply);
  testClient client(upstream.httpsPort(), true);

  const response answer = client.fetch(http::verb::get, "/big");
  ASSERT_FALSE(client.error) << client.error.message();
  const auto body = gunzip(answer.body());
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->size(), 8u * 256 * 1024);
  EXPECT_EQ(body->front(), 'a');
  EXPECT_EQ(body->back(), 'h');
}

TEST(fakeUpstream, servesARedirectChain) {
  fakeUpstream upstream;
  upstream.on("GET", "/a", redirectReply(302, "/b"));
  upstream.on("GET", "/b", redirectReply(307, "/c"));
  upstream.on("GET", "/c", textReply(200, "end"));
  testClient client(upstream.httpsPort(), true);

  response answer = client.fetch(http::verb::get, "/a");
  for (int hops = 0; answer.result_int() / 100 == 3 && hops < 5; ++hops)
    answer = client.fetch(http::verb::get, std::string(answer[http::field::location]));
  EXPECT_EQ(answer.body(), "end");
  std::vector<std::string> targets;
  for (const auto& r : upstream.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(fakeUpstream, cutsBodiesShortAsScripted) {
  std::optional<fakeUpstream> upstream(std::in_place);
  scriptedReply closing;
  closing.pieces = {{"abc"}};
  closing.end = scriptedReply::ending::abruptClose;
  upstream->on("GET", "/closing", closing);
  scriptedReply stalling = closing;
  stalling.chunked = true;
  stalling.end = scriptedReply::ending::stall;
  upstream->on("GET", "/stalling", stalling);
  const std::string request = " HTTP/1.1\r\nHost: x\r\n\r\n";

  rawClient closed(upstream->httpPort());
  ASSERT_TRUE(closed.send("GET /closing" + request));
  EXPECT_TRUE(closed.waitForClose(5s));
  EXPECT_NE(closed.buffered().find("Content-Length: 4\r\n"), std::string::npos) << closed.buffered();
  EXPECT_TRUE(closed.buffered().ends_with("\r\n\r\nabc")) << closed.buffered();

  {
    rawClient stalled(upstream->httpPort());
    ASSERT_TRUE(stalled.send("GET /stalling" + request));
    EXPECT_FALSE(stalled.readReply(false, 300ms).has_value());
    EXPECT_TRUE(stalled.buffered().ends_with("\r\n\r\n3\r\nabc\r\n")) << stalled.buffered();
    EXPECT_EQ(upstream->openConnections(), 1u);
  }
  // The stalled connection ends when its client goes.
  EXPECT_TRUE(upstream->waitForOpenConnections(0, 5s));

  // And when the fixture goes while a client still waits.
  rawClient waiting(upstream->httpPort());
  ASSERT_TRUE(waiting.send("GET /stalling" + request));
  EXPECT_FALSE(waiting.readReply(false, 100ms).has_value());
  upstream.reset();
  EXPECT_TRUE(waiting.waitForClose(5s));
}

} // namespace
} // namespace quenvar::test
