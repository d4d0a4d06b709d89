#include "api/upstream/body/gzip_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace quenvar::api {
namespace {

// 16 selects the gzip wrapper alone: a reply labelled gzip must be gzip.
constexpr int gzipWindowBits = 15 + 16;

// zlib counts in uInt; a larger span is simply taken in more calls.
uInt clamped(std::size_t size) {
  return static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
}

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

gzipStep gzipDecoder::decode(std::span<const char> input, std::span<char> output) {
  auto& s = *stream_;
  gzipStep step;
  for (;;) {
    if (s.failed) break;
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + step.consumed));
    s.z.avail_in = clamped(input.size() - step.consumed);
    s.z.next_out = reinterpret_cast<Bytef*>(output.data() + step.produced);
    s.z.avail_out = clamped(output.size() - step.produced);
    if (s.z.avail_in > 0) s.insideMember = true;
    const uInt inBefore = s.z.avail_in, outBefore = s.z.avail_out;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    step.consumed += inBefore - s.z.avail_in;
    step.produced += outBefore - s.z.avail_out;
    // No progress was possible: the input is all taken or the output full.
    if (rc == Z_BUF_ERROR) break;
    if (rc == Z_STREAM_END) {
      // The trailer checked out; what follows, if anything, is a new member.
      s.insideMember = false;
      inflateReset(&s.z);
    } else if (rc != Z_OK) {
      s.failed = true;
    }
    if (step.consumed == input.size() || step.produced == output.size()) break;
  }
  step.ok = !s.failed;
  return step;
}

bool gzipDecoder::finished() const { return !stream_->failed && !stream_->insideMember; }

} // namespace quenvar::api
