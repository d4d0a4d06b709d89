// The running program's replies, byte for byte where the bytes are fixed.
#include "e2e/server_fixture.hpp"

namespace quenvar::test {
namespace {

using apiWire = consoleServer;

TEST_F(apiWire, helloByteForByte) {
  rawClient c(apiPort);
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: localhost:22345\r\n\r\n"));
  ASSERT_TRUE(c.readReply());
  EXPECT_EQ(maskDate(c.lastRaw()), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
                                   "Content-Length: 28\r\n\r\n{\"message\":\"Hello, World!\"}\n");
  // The same connection serves the next request, now from another origin.
  ASSERT_TRUE(c.send("GET /hello?x=1 HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\n\r\n"));
  ASSERT_TRUE(c.readReply());
  EXPECT_EQ(maskDate(c.lastRaw()), "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
                                   "Content-Type: application/json\r\nDate: <date>\r\n"
                                   "Content-Length: 28\r\n\r\n{\"message\":\"Hello, World!\"}\n");
}

TEST_F(apiWire, uncleanPathIsRedirectedByTheFrontLayer) {
  rawClient c(apiPort);
  ASSERT_TRUE(c.send("GET //hello HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example\r\n\r\n"));
  ASSERT_TRUE(c.readReply());
  EXPECT_EQ(maskDate(c.lastRaw()), "HTTP/1.1 301 Moved Permanently\r\nLocation: /hello\r\n"
                                   "Content-Type: text/html; charset=utf-8\r\nDate: <date>\r\n"
                                   "Content-Length: 41\r\n\r\n<a href=\"/hello\">Moved Permanently</a>.\n\n");
  ASSERT_TRUE(c.send("GET /a/../<b>?q=\"1\" HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto escaped = c.readReply();
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->header("Location").value_or(""), "/%3Cb%3E?q=\"1\"");
  EXPECT_EQ(escaped->body, "<a href=\"/%3Cb%3E?q=&#34;1&#34;\">Moved Permanently</a>.\n\n");
}

TEST_F(apiWire, asteriskTargets) {
  rawClient c(apiPort);
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.readReply());
  EXPECT_EQ(maskDate(c.lastRaw()), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(c.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto refused = c.readReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->header("Connection").value_or(""), "close");
  EXPECT_TRUE(c.waitForClose());
}

TEST_F(apiWire, connectRequests) {
  auto hostPort = fetchOnce(apiPort, "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nOrigin: o\r\n\r\n");
  ASSERT_TRUE(hostPort);
  EXPECT_EQ(hostPort->status, 404);
  EXPECT_EQ(hostPort->body, "404 page not found\n");
  EXPECT_FALSE(hostPort->header("Access-Control-Allow-Origin"));
  auto withPath = fetchOnce(apiPort, "CONNECT /hello HTTP/1.1\r\nHost: x\r\nOrigin: o\r\n\r\n");
  ASSERT_TRUE(withPath);
  EXPECT_EQ(withPath->status, 405) << "reaches the router, which takes GET only";
  EXPECT_EQ(withPath->header("Access-Control-Allow-Origin").value_or(""), "*");
}

TEST_F(apiWire, oversizedHeaderGets431AndClose) {
  rawClient c(apiPort);
  const std::string filler(std::size_t(1) << 20, 'a');
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Fill: " + filler + "\r\nX-More: " +
                     std::string(8192, 'b') + "\r\n\r\n"));
  auto reply = c.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_TRUE(c.waitForClose());
  // A large header within the limit is served.
  auto within = fetchOnce(apiPort, "GET /hello HTTP/1.1\r\nHost: x\r\nX-Fill: " + filler + "\r\n\r\n");
  ASSERT_TRUE(within);
  EXPECT_EQ(within->status, 200);
}

TEST_F(apiWire, malformedRequestGets400AndOthersAreStillServed) {
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET /hello HTTP/9.9\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET /hello HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    rawClient c(apiPort);
    ASSERT_TRUE(c.send(bad));
    auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(c.waitForClose());
  }
  auto after = fetchOnce(apiPort, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

} // namespace
} // namespace quenvar::test
