#pragma once
// The steps the search and detail handlers share: decoding an envelope as it
// arrives, reading a page whole, and passing an analysis reply on.
#include "api/page_budget.hpp"
#include "api/upstream/request_body.hpp"
#include "api/upstream/upstream_client.hpp"
#include "api/upstream_result.hpp"
#include "http/reply_writer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quenvar::api {

// What makes one endpoint's chain its own; the steps are the same for all.
struct analysisChain {
  std::string envelopeAddress;
  std::string analysisAddress;
  // The analysis payload for the page read whole, which it takes over with
  // the page's reservation.
  std::function<std::shared_ptr<const requestBody>(std::string page, pageReservation held)> payload;
  // True when the envelope is answered with the record itself instead of
  // going on to its page.
  std::function<bool(const upstreamResult&)> answersWithRecord;
  // The error message of each step that can fail, in the order of the steps.
  std::string_view envelopeCallFailed, envelopeUnreadable, pageCallFailed, pageUnreadable, analysisCallFailed;
  // The request came back through this server (its CDN-Loop names it): a page
  // host sent the server's own page request to its API. Answered at once,
  // with no call made.
  bool looped = false;
};

// The reply to a request that came back through this server: 508 Loop
// Detected, the status proxies use for a request that comes round again.
inline constexpr std::int64_t loopStatus = 508;
inline constexpr std::string_view loopMessage = "检测到请求循环";

// Runs the chain with a fresh client: the envelope, then the page it names,
// then the analysis, whose reply is passed on as it arrives; or the record;
// or one error reply. The upstream replies are closed in the reverse order
// of their calls on every way out.
boost::asio::awaitable<void> runAnalysisChain(http::replyWriter& w, const upstreamSettings& upstream,
                                              const analysisChain& chain);

// What an envelope and a page may grow to in memory. Only the budget of 10 s
// would bound them otherwise, and a gzip-coded page can unpack faster than
// memory lasts. Far above any real envelope or page; the page limit also
// bounds its payload, which is escaped as it is sent, never held whole.
inline constexpr std::size_t envelopeSizeLimit = 16u << 20;
inline constexpr std::size_t pageSizeLimit = 32u << 20;

// Reads until the first JSON value of the body is whole; what follows it is
// never waited for. Fails past envelopeSizeLimit bytes.
boost::asio::awaitable<boost::system::result<upstreamResult>> readEnvelope(upstreamBody& body);

// Reads the body to its end; fails with upstreamError::tooLarge past limit
// bytes, or when held (if given) cannot take the bytes within the process's
// bound of page bytes in flight.
boost::asio::awaitable<boost::system::result<std::string>> readWhole(upstreamBody& body, std::size_t limit,
                                                                    pageReservation* held = nullptr);

// Sets Content-Type "application/json" and copies the body to w as it
// arrives, until either side fails or the body ends. Returns why reading the
// body failed; a failed write to the caller ends the copy silently.
boost::asio::awaitable<boost::system::error_code> relayAnalysis(upstreamBody& body, http::replyWriter& w);

// A console line that echoes outside text: control bytes are written as
// \xNN, so one request always makes exactly one line.
void writeRequestLine(std::string_view prefix, std::string_view echoed);

} // namespace quenvar::api
