#pragma once
// The steps the search and detail handlers share: decoding an envelope as it
// arrives, reading a page whole, and passing an analysis reply on.
#include "api/upstream/upstream_client.hpp"
#include "api/upstream_result.hpp"
#include "http/reply_writer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <string>

namespace quenvar::api {

// Reads until the first JSON value of the body is whole; what follows it is
// never waited for.
boost::asio::awaitable<boost::system::result<upstreamResult>> readEnvelope(upstreamBody& body);

// Reads the body to its end.
boost::asio::awaitable<boost::system::result<std::string>> readWhole(upstreamBody& body);

// Sets Content-Type "application/json" and copies the body to w as it
// arrives, until either side fails or the body ends. Nothing is reported:
// once bytes have gone out, the caller keeps what it got.
boost::asio::awaitable<void> relayAnalysis(upstreamBody& body, http::replyWriter& w);

// A console line that echoes outside text: control bytes are written as
// \xNN, so one request always makes exactly one line.
void writeRequestLine(std::string_view prefix, std::string_view echoed);

} // namespace quenvar::api
