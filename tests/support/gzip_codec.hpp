#pragma once
// Gzip for the fake upstream's replies: one gzip member written piece by
// piece, each piece flushed so a client can decode it as soon as it arrives.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

namespace quenvar::test {

class gzipEncoder {
public:
  // Z_RLE suits long runs of one byte: as small as the default and several
  // times faster.
  explicit gzipEncoder(int strategy = Z_DEFAULT_STRATEGY);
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

// count zero bytes as one gzip member, about a thousandth of count in size,
// made piece by piece so the zeros are never held whole.
std::string gzippedZeros(std::size_t count);

// A gzip member whose deflate stream is `blocks` empty stored blocks (five
// bytes each) and so decodes to nothing, under `outer` more gzip layers.
// The inner member is never held whole.
std::string gzippedEmptyBlocks(std::size_t blocks, int outer);

// The decoded bytes of one or more gzip members, or nullopt when data is not
// a complete gzip stream.
std::optional<std::string> gunzip(std::string_view data);

} // namespace quenvar::test
