#include "support/framing_rows.hpp"

#include "support/raw_client.hpp"

namespace quenvar::test {

namespace {

const std::string secondRequest = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// What a body looks like when it hides a request.
const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string smuggledLength = std::to_string(smuggled.size());

std::string hello(const std::string& fields, const std::string& body = smuggled) {
  return "GET /hello HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
}

} // namespace

const std::vector<framingRow>& framingRows() {
  static const std::vector<framingRow> rows = {
      // Transfer-Encoding that does not end in one chunked.
      {"coding gzip alone", hello("Transfer-Encoding: gzip\r\n"), {400}},
      {"unknown coding", hello("Transfer-Encoding: xchunked\r\n"), {501}},
      {"unknown coding after chunked", hello("Transfer-Encoding: chunked, identity\r\n"), {501}},
      {"chunked twice", hello("Transfer-Encoding: chunked, chunked\r\n"), {400}},
      {"gzip before a Content-Length",
       hello("Transfer-Encoding: gzip\r\nContent-Length: " + smuggledLength + "\r\n"), {400}},
      {"HTTP/1.0 with chunked",
       "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}},
      // Host.
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", {400}},
      {"two Host fields", hello("Host: y\r\n", ""), {400}},
      // What the parser already refuses.
      {"chunked and Content-Length",
       hello("Transfer-Encoding: chunked\r\nContent-Length: " + smuggledLength + "\r\n"), {400}},
      {"Content-Length and chunked",
       hello("Content-Length: " + smuggledLength + "\r\nTransfer-Encoding: chunked\r\n"), {400}},
      {"blank before the colon", hello("Transfer-Encoding : chunked\r\n"), {400}},
      {"invalid Content-Length", hello("Content-Length: +" + smuggledLength + "\r\n"), {400}},
      {"differing Content-Lengths",
       hello("Content-Length: " + smuggledLength + "\r\nContent-Length: 0\r\n"), {400}},
      {"bare CR in a field", hello("X-A: 1\rContent-Length: " + smuggledLength + "\r\n"), {400}},
      {"bare LF ends a field", hello("X-A: 1\nContent-Length: " + smuggledLength + "\r\n"), {400}},
      // A folded line continues the field above it, so no Content-Length
      // was sent: what follows the head is rightly the next request.
      {"obs-fold", hello("X-A: 1\r\n Content-Length: " + smuggledLength + "\r\n"), {200, 404, 200}},
      // The reply goes out before the body is skipped; the bad chunk then
      // ends the connection.
      {"malformed chunk size", hello("Transfer-Encoding: chunked\r\n", "zz\r\n" + smuggled + "\r\n0\r\n\r\n"),
       {200}},
      // Framing the server takes: the body is skipped and the second
      // request served.
      {"chunked with a trailer",
       hello("Transfer-Encoding: chunked\r\n", "5\r\nabcde\r\n0\r\nX-Trailer: t\r\n\r\n"), {200, 200}},
      {"Content-Length body", hello("Content-Length: " + smuggledLength + "\r\n"), {200, 200}},
      {"gzip then chunked in two fields",
       hello("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), {200, 200}},
      {"HTTP/1.0 without Host", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {200, 200}},
  };
  return rows;
}

std::vector<int> observeFraming(std::uint16_t port, const std::string& request) {
  rawClient c(port);
  std::vector<int> statuses;
  if (!c.send(request + secondRequest)) return statuses;
  const bool closed = c.waitForClose();
  std::string_view rest = c.buffered();
  while (auto reply = parseWireReply(rest)) {
    statuses.push_back(reply->status);
    rest.remove_prefix(reply->consumed);
    if (reply->consumed == 0) break;
  }
  if (!closed) statuses.push_back(stillOpen);
  return statuses;
}

} // namespace quenvar::test
