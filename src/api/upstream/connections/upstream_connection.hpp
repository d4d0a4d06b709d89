#pragma once
// One connection to the upstream, plain or TLS. It belongs to one call at a
// time and is used on the client's strand only: its steps, the budget timer
// that cuts them and the check before it is reused all run there, so none of
// them races another.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

namespace quenvar::api {

class tlsSocket;
struct tlsPeer;

class upstreamConnection : public std::enable_shared_from_this<upstreamConnection> {
public:
  using tcp = boost::asio::ip::tcp;
  using ioResult = std::tuple<boost::system::error_code, std::size_t>;

  // A connected socket, whose executor is the client's strand.
  explicit upstreamConnection(tcp::socket socket);

  // The address connected to.
  const tcp::endpoint& peer() const { return peer_; }
  ~upstreamConnection();
  upstreamConnection(const upstreamConnection&) = delete;
  upstreamConnection& operator=(const upstreamConnection&) = delete;

  // Turns the connection into TLS: SNI for a host name (not for an address),
  // the peer's certificate verified against its host, a name or an address,
  // with the system's roots and those of extraCaFile; no ALPN offered. Fails
  // as the handshake does.
  boost::asio::awaitable<boost::system::error_code> startTls(const tlsPeer& peer, const std::string& extraCaFile);

  boost::asio::awaitable<ioResult> readSome(boost::asio::mutable_buffer into);
  // head, then body, whole; the count is of the bytes that left.
  boost::asio::awaitable<ioResult> writeAll(std::string_view head, std::string_view body);

  // The budget of the call using the connection: at deadline the socket is
  // closed, so the step under way and every later one fail, and expired()
  // tells why. disarm() lets the connection outlive the call.
  void arm(std::chrono::steady_clock::time_point deadline);
  void disarm();
  bool expired() const { return expired_; }

  // Without waiting: true while the peer has neither closed the connection
  // nor sent anything since the last reply was read. On TLS the records are
  // read through the TLS layer, so a late session ticket or key update leaves a
  // good connection good, while an alert, close_notify or application data
  // condemns it. Only for a connection no step is using.
  bool quiet();

  // Closes the socket at once, cutting any step under way.
  void close();
  // Ends a connection that no step is using and whose last reply came
  // whole: close_notify first on TLS, without waiting for the peer's.
  void letGo();

private:
  tcp::socket socket_;
  tcp::endpoint peer_;
  std::unique_ptr<tlsSocket> tls_; // on socket_, so destroyed before it
  boost::asio::steady_timer budget_;
  std::uint64_t round_ = 0; // of arm() and disarm()
  bool expired_ = false;
};

} // namespace quenvar::api
