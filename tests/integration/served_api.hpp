#pragma once
// The API served on an ephemeral loopback port with upstream settings of
// the test's own, for tests that need settings the chain fixture does not
// use, or that end the server in the middle.
#include "api/cors_handler.hpp"
#include "http/server.hpp"
#include "support/raw_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quenvar::test {

class servedApi {
public:
  explicit servedApi(const api::upstreamSettings& settings)
      : server_(std::make_unique<http::server>(api::buildCorsHandler(settings))) {
    EXPECT_FALSE(server_->listen(0).has_value());
    port_ = server_->port();
    serving_ = std::thread([this] { server_->serve(2); });
  }
  ~servedApi() { closeAndDestroy(); }
  servedApi(const servedApi&) = delete;
  servedApi& operator=(const servedApi&) = delete;

  std::uint16_t port() const { return port_; }

  std::optional<wireReply> ask(const std::string& target) {
    rawClient caller(port_);
    if (!caller.send("GET " + target + " HTTP/1.1\r\nHost: api\r\n\r\n")) return std::nullopt;
    return caller.readReply();
  }

  // server::close(), then the server is destroyed, as when the program ends.
  void closeAndDestroy() {
    if (!server_) return;
    server_->close();
    serving_.join();
    server_.reset();
  }

private:
  std::unique_ptr<http::server> server_;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

} // namespace quenvar::test
