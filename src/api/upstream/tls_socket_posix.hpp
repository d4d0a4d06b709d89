#pragma once
// TLS on an upstream socket, OpenSSL reading and writing the socket itself:
// no copy of each record through stream buffers of our own, and none of
// their memory for a connection that waits. Each step tries OpenSSL first and
// waits for the socket only when OpenSSL asks for it. Used on one strand.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string_view>
#include <tuple>

#include <openssl/ssl.h>

namespace quenvar::api {

class tlsSocket {
public:
  using tcp = boost::asio::ip::tcp;
  using ioResult = std::tuple<boost::system::error_code, std::size_t>;

  // socket is connected and outlives this; it is made non-blocking.
  tlsSocket(tcp::socket& socket, SSL_CTX* context);
  ~tlsSocket();
  tlsSocket(const tlsSocket&) = delete;
  tlsSocket& operator=(const tlsSocket&) = delete;

  // Sends close_notify once, when the connection is whole and the socket
  // takes it at once; never waits for the peer's.
  void sayGoodbye();

  // Null when OpenSSL could not make the connection's state.
  SSL* native() const { return ssl_; }

  boost::asio::awaitable<boost::system::error_code> handshake();
  // Records already received are handed out together, up to into's size,
  // without asking the socket again. A close_notify reads as eof, a
  // connection cut without one as stream_truncated. After a fatal error
  // every step fails with it again, without touching OpenSSL.
  boost::asio::awaitable<ioResult> readSome(boost::asio::mutable_buffer into);
  // Counted by the record: a request cut after its first record shows the
  // bytes that left.
  boost::asio::awaitable<ioResult> writeAll(std::string_view head, std::string_view body);

  // Without waiting: true when a read would find nothing, neither data nor
  // an alert nor the end of the stream. Post-handshake messages such as a
  // session ticket are taken and leave it true.
  bool quiet();

  // More post-handshake messages (session tickets, key updates, hello
  // requests) than this fail the connection with badReply: the client never
  // resumes a session, and a peer that keeps sending them would keep it busy.
  static constexpr std::size_t postHandshakeLimit = 16;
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
