#pragma once
// The body of a final reply as WinHTTP hands it over: still coded, since
// Wine's WinHTTP cannot decode and WinHTTP's own decoding is never asked for,
// and unchecked against its length, which WinHTTP does not compare.
// decodedBody does both on top of it.
#include "api/upstream/decoded_body.hpp"
#include "api/upstream/winhttp_request_windows.hpp"

namespace quenvar::api {

class winHttpSource final : public codedSource {
public:
  explicit winHttpSource(winHttpRequest request) : request_(std::move(request)) {}

  boost::asio::awaitable<boost::system::result<std::string_view>> readSome() override { return request_.readSome(); }
  void close() override { request_.close(); }

private:
  winHttpRequest request_;
};

} // namespace quenvar::api
