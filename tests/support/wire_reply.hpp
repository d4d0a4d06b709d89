#pragma once
// Reads one HTTP/1.x reply from raw bytes, as a test client sees it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar::test {

struct wireReply {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers; // in wire order
  std::string body;        // de-chunked when the reply was chunked
  bool chunked = false;
  std::size_t consumed = 0; // bytes of the input this reply took

  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// nullopt when the bytes do not yet hold one whole reply. A reply without
// Content-Length or chunking takes the rest of the input as its body, unless
// noBody is set (a reply to HEAD).
std::optional<wireReply> parseWireReply(std::string_view raw, bool noBody = false);

// The reply with its Date value blanked, for byte-for-byte comparisons.
std::string maskDate(std::string raw);

} // namespace quenvar::test
