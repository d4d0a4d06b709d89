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
  // The API's calls know the port it serves on as their own, as the
  // program's know 22345: the handler is built once the port is known.
  explicit servedApi(api::upstreamSettings settings)
      : server_(std::make_unique<http::server>([this](http::replyWriter& w, http::request& r) { return api_(w, r); })) {
    EXPECT_FALSE(server_->listen(0).has_value());
    port_ = server_->port();
    settings.ownPort = port_;
    api_ = api::buildCorsHandler(settings);
    serving_ = std::thread([this] { server_->serve(2); });
  }
  ~servedApi() { closeAndDestroy(); }
  servedApi(const servedApi&) = delete;
  servedApi& operator=(const servedApi&) = delete;

  std::uint16_t port() const { return port_; }

  // extraFields: further header lines, each ending in CRLF.
  std::optional<wireReply> ask(const std::string& target, const std::string& extraFields = "") {
    rawClient caller(port_);
    if (!caller.send("GET " + target + " HTTP/1.1\r\nHost: api\r\n" + extraFields + "\r\n")) return std::nullopt;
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
  http::handler api_;
  std::unique_ptr<http::server> server_;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

} // namespace quenvar::test
