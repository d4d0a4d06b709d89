#pragma once
// Streaming gzip decoding for reply bodies whose transport hands them over
// still coded. The caller owns both sides: each call decodes from the input
// it is given into the output it is given, no more than fits, so what a
// call produces is bounded by the caller whatever the bytes unpack to.
// Members written one after another decode as one stream, as gzip(1) reads
// them.
#include <cstddef>
#include <memory>
#include <span>

namespace quenvar::api {

struct gzipStep {
  std::size_t consumed = 0; // input bytes taken; the rest must be offered again
  std::size_t produced = 0; // output bytes written
  bool ok = true;
};

class gzipDecoder {
public:
  gzipDecoder();
  ~gzipDecoder();
  gzipDecoder(const gzipDecoder&) = delete;
  gzipDecoder& operator=(const gzipDecoder&) = delete;

  // Decodes until the input is all taken or the output is full. A full
  // output may leave decoded bytes inside: the next call hands them out,
  // with or without more input. Not ok when the data is not gzip or is
  // corrupt (a bad header, a bad block, a checksum or length mismatch,
  // bytes after a member that start no new one); every later call then
  // fails too.
  [[nodiscard]] gzipStep decode(std::span<const char> input, std::span<char> output);

  // True when the input so far ends right after a member's trailer, or when
  // there was none at all: only then is the end of the input the end of the
  // data rather than a truncation. Meaningful once a call has left output
  // room unused, so nothing decoded is still inside.
  bool finished() const;

private:
  struct stream;
  std::unique_ptr<stream> stream_;
};

} // namespace quenvar::api
