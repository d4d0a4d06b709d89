#pragma once
// Where a reply's bytes go: the caller's socket in the server, a string in tests.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <span>
#include <string_view>

namespace quenvar::http {

class byteSink {
public:
  virtual ~byteSink() = default;
  // Sends all pieces, in order, as one gathered write.
  virtual boost::asio::awaitable<boost::system::error_code> send(std::span<const std::string_view> pieces) = 0;
};

} // namespace quenvar::http
