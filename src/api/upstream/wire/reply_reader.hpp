#pragma once
// Reads one reply from a connection: its final head (interim 1xx heads are
// skipped), then its body as it came, framed by Content-Length, chunks or
// the connection's end, without copying it out of the receive buffer.
// Used on the client's strand only.
#include "api/upstream/wire/header_lines.hpp"
#include "api/upstream/upstream_error.hpp"
#include "api/upstream/connections/upstream_connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string_view>

namespace quenvar::api {

struct receivedHead {
  int status = 0;
  headerFields fields; // in arrival order
};

class replyReader {
public:
  explicit replyReader(std::shared_ptr<upstreamConnection> connection);
  ~replyReader();
  replyReader(const replyReader&) = delete;
  replyReader& operator=(const replyReader&) = delete;

  // Fails with badReply (a malformed head, or none before the connection
  // ended) or timedOut.
  boost::asio::awaitable<boost::system::result<receivedHead>> readHead();

  // The next body bytes, valid until the next call; empty at the end. Bytes
  // after a Content-Length body are handed over too, so its reader sees it
  // is too long. Fails with readFailed (the connection ended or broke before
  // the body did), badReply (broken chunk framing) or timedOut.
  boost::asio::awaitable<boost::system::result<std::string_view>> readSome();

  // The connection, given up by the reader, once the whole reply has come
  // (its last bytes may still wait to be read from the buffer), nothing came
  // after it, and the reply allows another request on it; else null.
  std::shared_ptr<upstreamConnection> releaseIfComplete();

  // Ends the body from what is already received, without reading, and then
  // releases as releaseIfComplete does.
  std::shared_ptr<upstreamConnection> finishFromReceived();

  // Null once released.
  const std::shared_ptr<upstreamConnection>& connection() const { return connection_; }

private:
  struct parsing;
  boost::system::error_code failure(boost::system::error_code got, upstreamError otherwise) const;

  std::shared_ptr<upstreamConnection> connection_;
  std::unique_ptr<parsing> parsing_;
};

} // namespace quenvar::api
