#pragma once
// The body of a final reply read through WinHTTP, gzip-decoded here when the
// reply is gzip-coded: Wine's WinHTTP cannot decode, so WinHTTP's own
// decoding is never asked for.
#include "api/upstream/gzip_decoder.hpp"
#include "api/upstream/upstream_client.hpp"
#include "api/upstream/winhttp_request_windows.hpp"

#include <optional>
#include <string>

namespace quenvar::api {

class winHttpBody final : public upstreamBody {
public:
  winHttpBody(winHttpRequest request, bool gzipCoded);
  ~winHttpBody() override { close(); }

  boost::asio::awaitable<boost::system::result<std::size_t>> read(std::span<char> into) override;
  void close() override;

private:
  // Puts the next decoded bytes into decoded_, or marks the end or a failure.
  boost::asio::awaitable<void> refill();
  void fail(boost::system::error_code reason);

  winHttpRequest request_;
  std::optional<gzipDecoder> gzip_;
  std::string decoded_;
  std::size_t offset_ = 0; // what of decoded_ has been read
  bool ended_ = false;
  bool closed_ = false;
  boost::system::error_code failure_; // every read after a failure fails the same way
};

} // namespace quenvar::api
