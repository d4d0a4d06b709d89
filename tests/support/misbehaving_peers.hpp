#pragma once
// Page hosts that misbehave in ways the fake upstream cannot script: one that
// never ends a piece of framing, and TLS peers that keep the client busy
// after the handshake. Each serves every connection the same way.
#include "support/loopback_listener.hpp"
#include "support/test_certificates.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

using SSL_CTX = struct ssl_ctx_st;

namespace quenvar::test {

// Plain HTTP: reads a request head, sends start, then filler over and over
// until the client leaves or limit bytes have gone.
class endlessPeer {
public:
  endlessPeer(std::string start, std::string filler, std::size_t limit = std::size_t{32} << 20);
  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }
  bool listening() const { return listener_.listening(); }

private:
  void serve(int fd) const;
  const std::string start_, filler_;
  const std::size_t limit_;
  loopbackListener listener_;
};

// TLS with the throwaway certificates. ticketFlood: TLS 1.3, and after the
// handshake one session ticket after another until the client leaves.
// renegotiation: TLS 1.2; once the request head is read it asks the client
// to renegotiate, and answers 200 "renegotiated" only when that completes.
// dheOnly: TLS 1.2 with finite-field Diffie-Hellman suites only; answers
// 200 "dhe" to a request.
class tlsNuisancePeer {
public:
  enum class kind { ticketFlood, renegotiation, dheOnly };
  // Serves the certificate of certificates (by default the throwaway ones).
  explicit tlsNuisancePeer(kind what, const testCertificates& certificates = throwawayCertificates());
  ~tlsNuisancePeer();
  std::string base(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(listener_->port()) + "/";
  }
  bool listening() const { return context_ && listener_->listening(); }
  std::size_t renegotiations() const { return renegotiations_; }
  // Handshakes completed.
  std::size_t handshakes() const { return handshakes_; }
  // Request heads read (renegotiation only).
  std::size_t requests() const { return requests_; }

private:
  void serve(int fd);
  const kind kind_;
  SSL_CTX* context_ = nullptr;
  std::atomic<std::size_t> renegotiations_{0};
  std::atomic<std::size_t> handshakes_{0};
  std::atomic<std::size_t> requests_{0};
  std::unique_ptr<loopbackListener> listener_; // last: its threads use the rest
};

} // namespace quenvar::test
