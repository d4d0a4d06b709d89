#pragma once
// TLS on an upstream socket, OpenSSL reading and writing the socket itself:
// no copy of each record through stream buffers of our own, and none of
// their memory for a connection that waits. Each step tries OpenSSL first and
// waits for the socket only when OpenSSL asks for it. Used on one strand.
#include "api/upstream/tls/tls_socket.hpp"

#include <openssl/ssl.h>

namespace quenvar::api {

class opensslSocket final : public tlsSocket {
public:
  // socket is connected and outlives this; it is made non-blocking.
  opensslSocket(tcp::socket& socket, SSL_CTX* context);
  ~opensslSocket() override;
  opensslSocket(const opensslSocket&) = delete;
  opensslSocket& operator=(const opensslSocket&) = delete;

  void sayGoodbye() override;

  // Null when OpenSSL could not make the connection's state.
  SSL* native() const { return ssl_; }

  boost::asio::awaitable<boost::system::error_code> handshake() override;
  boost::asio::awaitable<ioResult> readSome(boost::asio::mutable_buffer into) override;
  boost::asio::awaitable<ioResult> writeAll(std::string_view head, std::string_view body) override;
  bool quiet() override;

  // What one step may take from the socket before it goes back to the event
  // loop, so timers (the call's budget among them) fire between steps.
  static constexpr std::size_t stepReadLimit = 64 * 1024;

private:
  static void onMessage(int writing, int version, int type, const void* bytes, std::size_t size, SSL* ssl, void* self);
  // Before each OpenSSL step.
  void startStep();
  // True, and the connection failed, once the peer sent too many
  // post-handshake messages.
  bool tooChatty();

  template <class Step>
  boost::asio::awaitable<std::tuple<int, boost::system::error_code>> retry(Step step);
  // The error of a step that returned result; a fatal one is kept.
  boost::system::error_code failure(int result);

  tcp::socket& socket_;
  SSL* ssl_;
  BIO* bio_ = nullptr; // owned by ssl_
  bool connected_ = false;
  bool handshaken_ = false;
  std::size_t postHandshakeMessages_ = 0;
  // OpenSSL forbids any further step, a shutdown included, after one.
  boost::system::error_code fatal_;
};

} // namespace quenvar::api
