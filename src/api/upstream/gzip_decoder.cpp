#include "api/upstream/gzip_decoder.hpp"

#include <zlib.h>

#include <array>

namespace quenvar::api {
namespace {

// 16 selects the gzip wrapper alone: a reply labelled gzip must be gzip.
constexpr int gzipWindowBits = 15 + 16;

} // namespace

struct gzipDecoder::stream {
  z_stream z{};
  bool ready = false;      // inflateInit2 succeeded
  bool failed = false;
  bool insideMember = false;
};

gzipDecoder::gzipDecoder() : stream_(std::make_unique<stream>()) {
  stream_->ready = inflateInit2(&stream_->z, gzipWindowBits) == Z_OK;
  stream_->failed = !stream_->ready;
}

gzipDecoder::~gzipDecoder() {
  if (stream_->ready) inflateEnd(&stream_->z);
}

bool gzipDecoder::feed(std::span<const char> input, std::string& out) {
  auto& s = *stream_;
  if (s.failed) return false;
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.z.avail_in = static_cast<uInt>(input.size());
  std::array<char, 16384> chunk;
  for (;;) {
    if (s.z.avail_in > 0) s.insideMember = true;
    s.z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    s.z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - s.z.avail_out);
    if (rc == Z_STREAM_END) {
      // The trailer checked out; what follows, if anything, is a new member.
      s.insideMember = false;
      inflateReset(&s.z);
      if (s.z.avail_in == 0) return true;
      continue;
    }
    if (rc == Z_BUF_ERROR) return true; // all input taken, the member goes on
    if (rc != Z_OK) {
      s.failed = true;
      return false;
    }
    // A full chunk may leave decoded bytes inside zlib: go round again.
    if (s.z.avail_in == 0 && s.z.avail_out != 0) return true;
  }
}

bool gzipDecoder::finished() const { return !stream_->failed && !stream_->insideMember; }

} // namespace quenvar::api
