#pragma once
// TLS on a connected upstream socket, as the connection uses it on every
// platform: OpenSSL on Linux, Schannel on Windows. A socket is used on one
// strand. The peer is checked during handshake(), before any request byte
// can be written: a certificate that does not chain to a trusted root or
// does not serve the host, or a protocol older than TLS 1.2, fails it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

namespace quenvar::api {

class tlsSocket {
public:
  using tcp = boost::asio::ip::tcp;
  using ioResult = std::tuple<boost::system::error_code, std::size_t>;

  virtual ~tlsSocket() = default;

  virtual boost::asio::awaitable<boost::system::error_code> handshake() = 0;
  // Records already received are handed out together, up to into's size,
  // without asking the socket again. A close_notify reads as eof, a
  // connection cut without one as stream_truncated. After a fatal error
  // every step fails with it again.
  virtual boost::asio::awaitable<ioResult> readSome(boost::asio::mutable_buffer into) = 0;
  // head, then body, whole. Counted by the record: a request cut after its
  // first encrypted byte left shows bytes as sent.
  virtual boost::asio::awaitable<ioResult> writeAll(std::string_view head, std::string_view body) = 0;

  // Without waiting: true when a read would find nothing, neither data nor
  // an alert nor the end of the stream. Post-handshake messages such as a
  // session ticket are taken and leave it true.
  virtual bool quiet() = 0;

  // Sends close_notify once, when the connection is whole and the socket
  // takes it at once; never waits for the peer's.
  virtual void sayGoodbye() = 0;

  // More post-handshake messages (session tickets, key updates, hello
  // requests) than this fail the connection with badReply: the client never
  // resumes a session, and a peer that keeps sending them would keep it busy.
  static constexpr std::size_t postHandshakeLimit = 16;
};

// Whether https calls can be made: false while the extra CA file (none when
// empty) cannot be read. A failed read is tried again a second or more
// later. Thread-safe.
bool tlsTrustReady(const std::string& extraCaFile);

// How long a failed read of the extra CA file stands before it is tried
// again.
inline constexpr std::chrono::seconds caRetryPause{1};

// Whom a TLS connection is for.
struct tlsPeer {
  std::string host;          // a name or an address
  bool upstreamHost = false; // the upstream's own host, not a page host
  // When the call's budget ends; what checking the peer may fetch is bounded
  // by it.
  std::chrono::steady_clock::time_point deadline;
};

// TLS for peer on socket, which is connected and outlives it: SNI for a name
// only, the peer's certificate checked against the system's roots and the
// extra CA file's, no ALPN. Null when it cannot be made (no trust, no memory).
std::unique_ptr<tlsSocket> makeTlsSocket(boost::asio::ip::tcp::socket& socket, const tlsPeer& peer,
                                         const std::string& extraCaFile);

} // namespace quenvar::api
