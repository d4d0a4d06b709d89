#pragma once
// The reply side of a handler. The handler sets headers, may write a status,
// then writes body bytes; the first write implies status 200. Headers changed
// after the status is written are not sent. A handler that writes nothing
// still produces a valid reply (status 200, empty body).
#include "http/header_map.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace quenvar::http {

class replyWriter {
public:
  virtual ~replyWriter() = default;
  // Take it anew for each change: after the status is written it is a copy
  // whose changes are not sent.
  virtual headerMap& header() = 0;
  // Only the first call counts; later ones are ignored.
  virtual void writeHeader(int status) = 0;
  // Resolves once the bytes are gathered or handed to the caller's
  // connection: a slow caller slows the writer. After a failure every later
  // write fails at once with the same error.
  virtual boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes) = 0;
  // The body cannot be completed. While nothing has gone to the caller,
  // what was gathered and the status are dropped and the handler may answer
  // anew: true. Once bytes have gone, the reply is cut: it never ends as a
  // whole one would (no last chunk), and the connection closes after it, so
  // the caller sees it is incomplete: false.
  virtual bool abandon() = 0;
};

} // namespace quenvar::http
