#pragma once
// What the fake upstream answers and what it records: a reply scripted byte
// for byte and moment by moment, and each request as it arrived.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar::test {

struct bodyPiece {
  std::string bytes;
  std::chrono::milliseconds delayBefore{0};
};

struct scriptedReply {
  int status = 200;
  // Sent as given, after the status line. A Content-Length, Transfer-Encoding,
  // Content-Encoding or Connection field here replaces the one the fixture
  // would add.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<bodyPiece> pieces;
  // The body is one gzip member (Content-Encoding: gzip); each piece is
  // flushed, so it can be decoded when it arrives.
  bool gzip = false;
  // Transfer-Encoding: chunked, one chunk a piece; else Content-Length of the
  // whole (compressed) body.
  bool chunked = false;
  // stall: after the pieces send nothing more, keeping the connection open
  // until the client closes it or the fixture stops. abruptClose: close the
  // connection after the pieces. Both leave the body short: no last chunk, no
  // gzip trailer, and a Content-Length one byte more than the complete body.
  // noReply: close the connection once the request is read, before any byte
  // of a reply, as a server does that drops an idle kept-alive connection.
  enum class ending { complete, stall, abruptClose, noReply } end = ending::complete;
  std::chrono::milliseconds headDelay{0}; // before the status line
  // Further body bytes after the pieces, one chunk a call (it fills out and
  // returns its size, 0 when done); the next call waits until the chunk is
  // written. The reply is then always chunked.
  std::function<std::size_t(std::string& out)> generator;
  // Announced instead of the computed length (Content-Length mode only).
  std::optional<std::size_t> contentLength;
  // What happens on a kept-alive connection once this reply is complete and
  // the client has not sent its next request: after the pause, bytes are sent
  // (if any) and the connection is closed (if closes: on TLS a close_notify,
  // then FIN), as a server does that ends idle connections or misbehaves.
  struct whileIdle {
    std::chrono::milliseconds after{0};
    std::string bytes;
    bool closes = false;
  };
  std::optional<whileIdle> thenWhileIdle;
};

// A complete reply with one body piece and its Content-Type.
scriptedReply textReply(int status, std::string body, std::string contentType = "text/plain");
// A redirect to location with an empty body.
scriptedReply redirectReply(int status, std::string location);

struct recordedRequest {
  std::string method;
  std::string target; // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body; // de-chunked
  bool tls = false;

  // The first field of that name (any letter case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // target without its query.
  std::string path() const;
};

} // namespace quenvar::test
