#pragma once
// Gzip for the fake upstream's replies: one gzip member written piece by
// piece, each piece flushed so a client can decode it as soon as it arrives.
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

namespace quenvar::test {

class gzipEncoder {
public:
  gzipEncoder();
  ~gzipEncoder();
  gzipEncoder(const gzipEncoder&) = delete;
  gzipEncoder& operator=(const gzipEncoder&) = delete;

  // The compressed bytes of data, flushed to a byte boundary.
  std::string piece(std::string_view data);
  // The end of the member: the last block and the trailer.
  std::string finish();

private:
  std::string deflateAll(std::string_view data, int flush);
  z_stream stream_{};
};

// The whole of data compressed as one gzip member.
std::string gzip(std::string_view data);

// The decoded bytes of one or more gzip members, or nullopt when data is not
// a complete gzip stream.
std::optional<std::string> gunzip(std::string_view data);

} // namespace quenvar::test
