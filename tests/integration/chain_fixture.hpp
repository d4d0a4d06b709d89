#pragma once
// The API served on an ephemeral loopback port, calling a fake upstream over
// TLS with the throwaway CA. Tests script the upstream, then ask the API.
#include "api/cors_handler.hpp"
#include "http/server.hpp"
#include "support/fake_upstream.hpp"
#include "support/raw_client.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quenvar::test {

class apiOverFakeUpstream : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(upstream.listening());
    ASSERT_FALSE(server.listen(0).has_value());
    port = server.port();
    serving = std::thread([this] { ended = server.serve(2); });
  }
  void TearDown() override {
    server.close();
    serving.join();
    EXPECT_TRUE(http::server::isServerClosed(ended)) << ended.text();
  }

  api::upstreamSettings settings() const { return {upstream.httpsBase() + "api/", throwawayCertificates().caFile}; }

  // GET target from the API on a fresh connection.
  std::optional<wireReply> ask(const std::string& target,
                               std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    rawClient caller(port);
    if (!caller.send("GET " + target + " HTTP/1.1\r\nHost: api\r\nOrigin: https://front.example\r\n\r\n"))
      return std::nullopt;
    return caller.readReply(false, patience);
  }

  // An envelope naming a page of the fixture.
  static std::string envelope(int code, const std::string& data, const std::string& msg = "ok") {
    return "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg + "\",\"data\":\"" + data + "\"}";
  }

  // The whole chain answered: envelopes for both endpoints name /page,
  // the analysis endpoints answer analysisBody.
  void scriptChain(const std::string& page, const std::string& analysisBody) {
    const std::string pageAddress = upstream.httpsBase() + "page";
    upstream.onPrefix("GET", "/api/search", [=](const recordedRequest&) {
      return textReply(200, envelope(200, pageAddress), "application/json");
    });
    upstream.onPrefix("GET", "/api/detail/", [=](const recordedRequest&) {
      return textReply(200, envelope(200, pageAddress), "application/json");
    });
    upstream.on("GET", "/page", textReply(200, page, "text/html"));
    upstream.on("POST", "/api/analysis/search", textReply(200, analysisBody, "text/plain"));
    upstream.on("POST", "/api/analysis/detail", textReply(200, analysisBody, "text/plain"));
  }

  // Every upstream connection a handler opened is closed once it returned.
  void expectUpstreamConnectionsClosed() {
    EXPECT_TRUE(upstream.waitForOpenConnections(0, std::chrono::seconds(5)))
        << upstream.openConnections() << " upstream connections left open";
  }

  fakeUpstream upstream;
  http::server server{api::buildCorsHandler(settings())};
  std::uint16_t port = 0;
  std::thread serving;
  http::netError ended;
};

} // namespace quenvar::test
