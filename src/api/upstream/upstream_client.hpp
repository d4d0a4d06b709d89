#pragma once
// The client an upstream handler builds for its run: GET and POST with a
// 10-second budget per call, redirects, gzip decoding and certificate
// verification. Every reply that arrives, whatever its status, is a success
// of the call; a call fails only when no usable reply head arrives. No call
// ever connects to this server's own listener (settings' ownPort).
//
// A client and its bodies belong to one handler run and are used by one
// coroutine at a time; nothing of them is shared with another run, so
// connections are reused within one client only.
#include "api/upstream/request_body.hpp"
#include "api/upstream/upstream_error.hpp"
#include "api/upstream/upstream_settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quenvar::api {

// The decoded body of one reply. The call's budget keeps running while it is
// read: once it is spent the next read fails with upstreamError::timedOut.
class upstreamBody {
public:
  virtual ~upstreamBody() = default; // closes
  // Reads up to into.size() decoded bytes; 0 at the end of the body.
  // Resolves as soon as any bytes are there, without waiting to fill into.
  virtual boost::asio::awaitable<boost::system::result<std::size_t>> read(std::span<char> into) = 0;
  // Stops the transfer and releases it; later reads fail. Closing twice is
  // harmless.
  virtual void close() = 0;
};

struct upstreamReply {
  int status = 0;
  // The final reply's header fields, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::unique_ptr<upstreamBody> body;
};

using upstreamCall = boost::system::result<upstreamReply>;

// The arguments are taken by reference and must outlive the call: callers
// pass named locals, since g++ 12 mishandles class-type temporaries inside a
// co_await expression.
class upstreamClient {
public:
  virtual ~upstreamClient() = default;
  virtual boost::asio::awaitable<upstreamCall> get(const std::string& address) = 0;
  // A GET of a page the upstream named, on a host anyone may run: it
  // carries CDN-Loop naming this server, and its redirects may not lead further
  // inside a network than the page's own address (from a public one, to no
  // loopback, link-local, private, unspecified or multicast address).
  virtual boost::asio::awaitable<upstreamCall> getPage(const std::string& address) = 0;
  // The body is sent as it is made, and again, uncopied, after a 307 or 308.
  virtual boost::asio::awaitable<upstreamCall> post(const std::string& address, const std::string& contentType,
                                                     const std::shared_ptr<const requestBody>& body) = 0;
};

// A fresh client whose work runs on executor (the handler's own).
std::unique_ptr<upstreamClient> makeUpstreamClient(boost::asio::any_io_executor executor,
                                                   const upstreamSettings& settings);

} // namespace quenvar::api
