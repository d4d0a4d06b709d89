#include "api/analysis_chain.hpp"

#include "api/envelope_decoder.hpp"
#include "api/first_value_scanner.hpp"
#include "api/json_replies.hpp"
#include "platform/console_output.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <memory>
#include <span>

namespace quenvar::api {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A piece of an upstream body in flight; the reply writer gathers and frames.
constexpr std::size_t pieceSize = 16 * 1024;
constexpr std::size_t relayPieceSize = 64 * 1024;

} // namespace

asio::awaitable<boost::system::result<upstreamResult>> readEnvelope(upstreamBody& body) {
  std::string received;
  std::array<char, pieceSize> piece;
  // Decoding runs once the value may be whole, not after every piece: a
  // body that trickles in would otherwise cost quadratic time.
  firstValueScanner scanner;
  for (;;) {
    const auto n = co_await body.read(piece);
    if (!n) co_return n.error();
    const std::string_view fresh(piece.data(), *n);
    if (received.size() + fresh.size() > envelopeSizeLimit) co_return error_code(upstreamError::tooLarge);
    received.append(fresh);
    if (!scanner.feed(fresh) && *n != 0) continue;
    const auto outcome = decodeEnvelope(received, *n == 0);
    if (outcome.status == envelopeStatus::complete) co_return outcome.result;
    if (outcome.status == envelopeStatus::invalid) co_return error_code(upstreamError::badReply);
  }
}

asio::awaitable<boost::system::result<std::string>> readWhole(upstreamBody& body, std::size_t limit,
                                                              pageReservation* held) {
  std::string whole;
  std::array<char, pieceSize> piece;
  for (;;) {
    const auto n = co_await body.read(piece);
    if (!n) co_return n.error();
    if (*n == 0) co_return whole;
    if (whole.size() + *n > limit || (held && !held->take(*n))) co_return error_code(upstreamError::tooLarge);
    whole.append(piece.data(), *n);
  }
}

asio::awaitable<error_code> relayAnalysis(upstreamBody& body, http::replyWriter& w) {
  w.header().set("Content-Type", "application/json");
  // Large pieces keep the per-piece cost (a strand hop, a chunk header, a
  // socket write) small against the bytes moved; held only while relaying,
  // and not filled first, so a short reply touches only the memory it uses.
  const auto storage = std::make_unique_for_overwrite<char[]>(relayPieceSize);
  const std::span<char> piece(storage.get(), relayPieceSize);
  for (;;) {
    const auto n = co_await body.read(piece);
    if (!n) co_return n.error();
    if (*n == 0) co_return error_code();
    if (co_await w.write(std::string_view(piece.data(), *n))) co_return error_code();
  }
}

asio::awaitable<void> runAnalysisChain(http::replyWriter& w, const upstreamSettings& upstream,
                                       const analysisChain& chain) {
  static const std::string jsonType = "application/json";
  if (chain.looped) co_return co_await returnError(w, loopMessage, loopStatus);
  auto client = makeUpstreamClient(co_await asio::this_coro::executor, upstream);
  // Arguments of upstream calls are named values, never temporaries: g++ 12
  // destroys temporaries inside a co_await expression too early.
  auto envelope = co_await client->get(chain.envelopeAddress);
  if (!envelope) co_return co_await returnError(w, chain.envelopeCallFailed, 502);
  const auto result = co_await readEnvelope(*envelope->body);
  if (!result) co_return co_await returnError(w, chain.envelopeUnreadable, 500);
  if (chain.answersWithRecord(*result)) {
    std::string record = upstreamResultJson(*result);
    co_return co_await writeJsonReply(w, std::move(record));
  }

  auto page = co_await client->getPage(result->Data);
  if (!page) co_return co_await returnError(w, chain.pageCallFailed, 502);
  pageReservation held;
  auto htmlContent = co_await readWhole(*page->body, pageSizeLimit, &held);
  if (!htmlContent) co_return co_await returnError(w, chain.pageUnreadable, 500);

  // The payload takes the page over; it is escaped as it is sent, and goes
  // (with its reservation) once the analysis call has its reply.
  auto payload = chain.payload(std::move(*htmlContent), std::move(held));
  auto analysis = co_await client->post(chain.analysisAddress, jsonType, payload);
  payload.reset();
  if (!analysis) co_return co_await returnError(w, chain.analysisCallFailed, 502);
  // A body that breaks off is never passed on as a whole one: the caller
  // gets the call's failure while nothing has gone out, else a cut reply.
  if (co_await relayAnalysis(*analysis->body, w) && w.abandon())
    co_return co_await returnError(w, chain.analysisCallFailed, 502);
}

void writeRequestLine(std::string_view prefix, std::string_view echoed) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string line(prefix);
  line.reserve(prefix.size() + echoed.size());
  for (unsigned char c : echoed) {
    if (c < 0x20 || c == 0x7F) {
      line += "\\x";
      line += hex[c >> 4];
      line += hex[c & 15];
    } else {
      line += static_cast<char>(c);
    }
  }
  platform::writeConsoleLine(line);
}

} // namespace quenvar::api
