#pragma once
// A reply body read from a transport that hands it over as it came on the
// wire, still coded, and checks nothing (the reply reader): the bytes are counted against the announced length, gunzipped as
// the reply's codings say, and cut off by the call's budget. Decoding is
// driven by the reader: each gzip layer decodes only as much as the read
// needs and keeps the rest of its input for the next one, so a reply that
// unpacks a thousandfold per layer meets the reader's limits as it unpacks,
// not after.
#include "api/upstream/body/content_codings.hpp"
#include "api/upstream/body/gzip_layers.hpp"
#include "api/upstream/upstream_client.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace quenvar::api {

// The transport's side of one body.
class codedSource {
public:
  virtual ~codedSource() = default;
  // The next bytes as they came, valid until the next call; empty at the
  // end as the transport sees it.
  virtual boost::asio::awaitable<boost::system::result<std::string_view>> readSome() = 0;
  // Stops the transfer; after a whole body it hands the connection back.
  virtual void close() = 0;
};

struct bodyFraming {
  using clock = std::chrono::steady_clock;
  contentCodings codings;
  // The Content-Length of a reply that has a body and is not chunked.
  std::optional<std::uint64_t> length;
  clock::time_point deadline;
  std::function<clock::time_point()> now = [] { return clock::now(); };
};

// The announced length of a reply head, when its body must have exactly it:
// a chunked body ends at its last chunk instead, and 1xx, 204 and 304
// replies have no body whatever they announce.
std::optional<std::uint64_t> announcedLength(int status, const headerFields& fields);

class decodedBody final : public upstreamBody {
public:
  decodedBody(std::unique_ptr<codedSource> source, bodyFraming framing);
  ~decodedBody() override { close(); }

  boost::asio::awaitable<boost::system::result<std::size_t>> read(std::span<char> into) override;
  void close() override;
  // The bytes of the buffers the body holds between reads, besides the
  // transport's own piece and zlib's fixed state per layer.
  std::size_t heldBytes() const { return layers_.heldBytes(); }

private:
  // Takes the transport's next piece, or marks the end or a failure.
  boost::asio::awaitable<void> pull();
  // Why what came is not the whole body, if it is not: short of the
  // announced length (readFailed), or a gzip member left open (badReply).
  boost::system::error_code shortfall() const;
  void fail(boost::system::error_code reason);

  std::unique_ptr<codedSource> source_;
  bodyFraming framing_;
  bool readable_;
  gzipLayers layers_;
  std::uint64_t received_ = 0;   // coded bytes so far
  std::span<const char> coded_;  // what of the transport's piece is not decoded yet
  bool ended_ = false;
  bool endTaken_ = false; // the reader got the end: the budget no longer matters
  bool closed_ = false;
  boost::system::error_code failure_; // every read after a failure fails the same way
};

} // namespace quenvar::api
