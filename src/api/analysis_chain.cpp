#include "api/analysis_chain.hpp"

#include "api/envelope_decoder.hpp"
#include "api/first_value_scanner.hpp"
#include "platform/console_output.hpp"

#include <array>
#include <vector>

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
    received.append(fresh);
    if (!scanner.feed(fresh) && *n != 0) continue;
    const auto outcome = decodeEnvelope(received, *n == 0);
    if (outcome.status == envelopeStatus::complete) co_return outcome.result;
    if (outcome.status == envelopeStatus::invalid) co_return error_code(upstreamError::badReply);
  }
}

asio::awaitable<boost::system::result<std::string>> readWhole(upstreamBody& body) {
  std::string whole;
  std::array<char, pieceSize> piece;
  for (;;) {
    const auto n = co_await body.read(piece);
    if (!n) co_return n.error();
    if (*n == 0) co_return whole;
    whole.append(piece.data(), *n);
  }
}

asio::awaitable<void> relayAnalysis(upstreamBody& body, http::replyWriter& w) {
  w.header().set("Content-Type", "application/json");
  // Large pieces keep the per-piece cost (a strand hop, a chunk header, a
  // socket write) small against the bytes moved; held only while relaying.
  std::vector<char> piece(relayPieceSize);
  for (;;) {
    const auto n = co_await body.read(piece);
    if (!n || *n == 0) co_return;
    if (co_await w.write(std::string_view(piece.data(), *n))) co_return;
  }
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
