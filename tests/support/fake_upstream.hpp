#pragma once
// A stand-in for the upstream service: an HTTPS listener (with the throwaway
// test CA) and a plain HTTP listener on 127.0.0.1, answering each request as
// the test scripted it and recording what arrived. It runs on its own
// threads; every call here may come from any thread.
#include "support/scripted_reply.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenvar::test {

struct fakeUpstreamOptions {
  std::uint16_t httpsPort = 0; // 0: an ephemeral port
  std::uint16_t httpPort = 0;
  std::string certFile; // empty: the throwaway certificates of this process
  std::string keyFile;
  int threads = 1;
  bool record = true; // false: requests() stays empty, for long benchmark runs
  // Any loopback address: another one than 127.0.0.1 makes a peer whose
  // certificate names the wrong host.
  std::string address = "127.0.0.1";
};

class fakeUpstream {
public:
  fakeUpstream();
  explicit fakeUpstream(fakeUpstreamOptions options);
  // Closes every connection, stops and joins its threads.
  ~fakeUpstream();
  fakeUpstream(const fakeUpstream&) = delete;
  fakeUpstream& operator=(const fakeUpstream&) = delete;

  // Both listeners are open (a failure to open one went to stderr).
  bool listening() const;
  std::uint16_t httpsPort() const;
  std::uint16_t httpPort() const;
  std::string httpsBase() const; // "https://<address>:<port>/"
  std::string httpBase() const;  // "http://<address>:<port>/"

  // Answers method on path (without query, exact match); replaces an earlier
  // one. A request without a route gets 404 and a short text. Responders run
  // on the fixture's own thread and must not block it.
  using responder = std::function<scriptedReply(const recordedRequest&)>;
  void on(std::string method, std::string path, responder answer);
  void on(std::string method, std::string path, scriptedReply reply);
  // Answers method on every path that begins with prefix and has no exact
  // route; the longest prefix wins.
  void onPrefix(std::string method, std::string prefix, responder answer);

  // Every request read whole so far, in arrival order.
  std::vector<recordedRequest> requests() const;
  std::size_t openConnections() const;
  std::size_t connectionsAccepted() const;
  // TLS connections the client ended between requests with a close_notify.
  std::size_t closeNotifiesReceived() const;
  // True once openConnections() is count, polling until the time-out; for
  // checks that a client closed what it opened.
  bool waitForOpenConnections(std::size_t count, std::chrono::milliseconds timeout) const;

private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

} // namespace quenvar::test
