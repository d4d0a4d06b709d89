#pragma once
// The bytes of a scripted reply: the head, then the body piece by piece,
// gzip-coded and chunk-framed as the script says.
#include "support/gzip_codec.hpp"
#include "support/scripted_reply.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quenvar::test {

class replyEncoder {
public:
  // keepAlive false adds Connection: close.
  replyEncoder(const scriptedReply& reply, bool keepAlive);

  std::string head() const;
  // pieces[index], coded and framed; empty for an empty piece.
  std::string piece(std::size_t index) const;
  // The generator's next chunk, coded and framed; nullopt once it is done or
  // when there is none.
  std::optional<std::string> generated();
  // What ends a complete body: the gzip trailer and the last chunk.
  std::string finish();
  // The reply's own fields ask to close the connection after it.
  bool closesConnection() const;

private:
  std::string frame(std::string coded) const;

  const scriptedReply& reply_;
  bool keepAlive_;
  bool chunked_;
  std::optional<gzipEncoder> gzip_;
  std::vector<std::string> coded_; // the pieces, coded in order
  std::optional<std::string> trailer_;
};

} // namespace quenvar::test
