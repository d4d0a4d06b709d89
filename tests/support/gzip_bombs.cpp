#include "support/gzip_bombs.hpp"

#include "support/gzip_codec.hpp"

#include <algorithm>

namespace quenvar::test {

namespace {

// Larger than any client's read, so each read finds a whole buffer's worth.
constexpr std::size_t chunkBytes = 64 * 1024;

} // namespace

std::shared_ptr<const std::string> gigabyteBomb(int layers) {
  static const auto once = std::make_shared<const std::string>(gzippedZeros(bombDecodedBytes));
  if (layers == 1) return once;
  static const auto twice = std::make_shared<const std::string>(gzip(*once));
  return twice;
}

scriptedReply streamedGzipReply(std::shared_ptr<const std::string> coded, int layers, std::string contentType) {
  scriptedReply reply;
  std::string codings = "gzip";
  for (int i = 1; i < layers; ++i) codings += ", gzip";
  // Already coded: sent as it is, under the fields that say so.
  reply.headers = {{"Content-Type", std::move(contentType)}, {"Content-Encoding", codings}};
  reply.generator = [coded = std::move(coded), sent = std::size_t{0}](std::string& out) mutable {
    const std::size_t count = std::min(chunkBytes, coded->size() - sent);
    out.assign(*coded, sent, count);
    sent += count;
    return count;
  };
  return reply;
}

scriptedReply streamedZeros(std::size_t count, std::string contentType) {
  scriptedReply reply;
  reply.headers = {{"Content-Type", std::move(contentType)}};
  reply.generator = [count, sent = std::size_t{0}](std::string& out) mutable {
    const std::size_t n = std::min(chunkBytes, count - sent);
    out.assign(n, '\0');
    sent += n;
    return n;
  };
  return reply;
}

} // namespace quenvar::test
