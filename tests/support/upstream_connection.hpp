#pragma once
// One accepted connection of the fake upstream: requests read one after
// another on a persistent connection, each answered as its script says.
#include "support/scripted_reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quenvar::test {

// Where a connection gets its replies; called on the connection's strand.
class replySource {
public:
  virtual ~replySource() = default;
  virtual scriptedReply answer(const recordedRequest& request) = 0;
};

// Lets the fixture end a connection from outside. Touched only on the
// connection's strand; socket is set while the connection is served.
struct connectionControl {
  explicit connectionControl(const boost::asio::any_io_executor& executor) : timer(executor) {}
  // Closes the socket and ends any pause.
  void stop();

  boost::asio::steady_timer timer; // the connection's pauses
  boost::asio::ip::tcp::socket* socket = nullptr;
  bool stopped = false;
  bool clientSaidGoodbye = false; // a TLS client's close_notify ended the connection
};

boost::asio::awaitable<void> servePlainConnection(boost::asio::ip::tcp::socket socket, replySource& source,
                                                  connectionControl& control);
boost::asio::awaitable<void> serveTlsConnection(boost::asio::ip::tcp::socket socket,
                                                boost::asio::ssl::context& context, replySource& source,
                                                connectionControl& control);

} // namespace quenvar::test
