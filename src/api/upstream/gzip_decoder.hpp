#pragma once
// Streaming gzip decoding for reply bodies whose transport hands them over
// still coded. Bytes go in as they arrive; decoded bytes come out at once.
// Members written one after another decode as one stream, as gzip(1) reads
// them.
#include <memory>
#include <span>
#include <string>

namespace quenvar::api {

class gzipDecoder {
public:
  gzipDecoder();
  ~gzipDecoder();
  gzipDecoder(const gzipDecoder&) = delete;
  gzipDecoder& operator=(const gzipDecoder&) = delete;

  // Decodes input and appends what it yields to out. False when the data is
  // not gzip or is corrupt (a bad header, a bad block, a checksum or length
  // mismatch, bytes after a member that start no new one); every later feed
  // then fails too.
  [[nodiscard]] bool feed(std::span<const char> input, std::string& out);

  // True when the input so far ends right after a member's trailer, or when
  // there was none at all: only then is the end of the input the end of the
  // data rather than a truncation.
  bool finished() const;

private:
  struct stream;
  std::unique_ptr<stream> stream_;
};

} // namespace quenvar::api
