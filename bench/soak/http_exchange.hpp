#pragma once
// One client connection of the soak run: a request out, one reply in, both
// under a deadline, and the reply's body counted and kept up to a limit.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace soak {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body; // its first bytes, up to the kept limit
  std::size_t bodyBytes = 0;
  bool keepAlive = true;
  bool stoppedEarly = false; // the caller closed after stopAfter bytes
  std::string error;         // set when no whole reply arrived

  std::optional<std::string> header(std::string_view name) const;
};

struct readLimits {
  std::size_t keep = 64 * 1024;
  std::size_t stopAfter = 0; // 0: read the whole body
};

class connection {
public:
  explicit connection(const asio::any_io_executor& executor);

  asio::awaitable<bool> open(const tcp::endpoint& server, std::chrono::milliseconds timeout);
  // Sends request and reads one reply, all within timeout.
  asio::awaitable<reply> exchange(const std::string& request, std::chrono::milliseconds timeout, readLimits limits);
  // Sends request and reads nothing.
  asio::awaitable<bool> send(const std::string& request);
  void close();
  bool isOpen() const { return socket_.is_open(); }

private:
  asio::awaitable<reply> readReply(readLimits limits);

  tcp::socket socket_;
  asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::vector<char> scratch_;
};

} // namespace soak
