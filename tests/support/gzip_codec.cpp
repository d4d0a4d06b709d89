#include "support/gzip_codec.hpp"

#include <algorithm>

namespace quenvar::test {

namespace {

// windowBits 15 plus 16: a gzip header and trailer around the deflate data.
constexpr int gzipWindowBits = 31;

} // namespace

gzipEncoder::gzipEncoder(int strategy) {
  deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzipWindowBits, 8, strategy);
}

gzipEncoder::~gzipEncoder() { deflateEnd(&stream_); }

std::string gzipEncoder::piece(std::string_view data) { return deflateAll(data, Z_SYNC_FLUSH); }

std::string gzipEncoder::finish() { return deflateAll({}, Z_FINISH); }

std::string gzipEncoder::deflateAll(std::string_view data, int flush) {
  std::string out;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream_.avail_in = static_cast<uInt>(data.size());
  char block[16 * 1024];
  // Until deflate leaves output space unused, it may hold more back.
  do {
    stream_.next_out = reinterpret_cast<Bytef*>(block);
    stream_.avail_out = sizeof block;
    if (deflate(&stream_, flush) == Z_STREAM_ERROR) break;
    out.append(block, sizeof block - stream_.avail_out);
  } while (stream_.avail_out == 0 || stream_.avail_in > 0);
  return out;
}

std::string gzip(std::string_view data) {
  gzipEncoder encoder;
  // Two statements: the operands of + may be evaluated in either order.
  std::string out = encoder.piece(data);
  out += encoder.finish();
  return out;
}

std::string gzippedZeros(std::size_t count) {
  const std::string zeros(std::size_t{1} << 20, '\0');
  gzipEncoder encoder(Z_RLE);
  std::string out;
  for (std::size_t left = count; left > 0;) {
    const std::size_t n = std::min(left, zeros.size());
    out += encoder.piece(std::string_view(zeros).substr(0, n));
    left -= n;
  }
  out += encoder.finish();
  return out;
}

std::string gzippedEmptyBlocks(std::size_t blocks, int outer) {
  // The inner member: its header; non-final stored blocks (a header bit
  // pattern of zero, LEN 0, NLEN 0xffff); a final one; the CRC-32 and size
  // of nothing. The layer outside it holds it as gzip members of its pieces,
  // most of them one and the same member, so gigabytes of blocks cost one
  // compression of a megabyte.
  const std::string_view block("\x00\x00\x00\xff\xff", 5);
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  const std::string last = std::string("\x01\x00\x00\xff\xff", 5) + std::string(8, '\0');
  constexpr std::size_t blocksPerMember = std::size_t{1} << 18;
  std::string run;
  for (std::size_t i = 0; i < blocksPerMember; ++i) run += block;
  const std::string runMember = gzip(run);
  std::string coded = gzip(header);
  std::size_t left = blocks;
  for (; left >= blocksPerMember; left -= blocksPerMember) coded += runMember;
  if (left > 0) coded += gzip(std::string_view(run).substr(0, left * block.size()));
  coded += gzip(last);
  for (int layer = 1; layer < outer; ++layer) coded = gzip(coded);
  return coded;
}

std::optional<std::string> gunzip(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, gzipWindowBits) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char block[16 * 1024];
  int result = Z_OK;
  while (result == Z_OK || (result == Z_STREAM_END && stream.avail_in > 0)) {
    if (result == Z_STREAM_END) inflateReset(&stream); // the next member
    stream.next_out = reinterpret_cast<Bytef*>(block);
    stream.avail_out = sizeof block;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(block, sizeof block - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

} // namespace quenvar::test
