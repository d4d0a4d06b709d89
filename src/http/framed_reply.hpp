#pragma once
// The one place that knows the reply's wire form. Up to 512 body bytes are
// gathered: a reply that ends below that goes out with Content-Length; one
// that reaches it goes out chunked to HTTP/1.1 callers (delimited by the
// close of the connection for HTTP/1.0 callers), and every later write is
// passed on as it comes.
#include "http/byte_sink.hpp"
#include "http/reply_writer.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <string>

namespace quenvar::http {

struct replyContext {
  unsigned version = 11;       // the request's: 10 or 11
  bool headRequest = false;    // a HEAD reply carries no body bytes
  bool keepAlive = true;       // the request allows another one after it
  // Read as the head goes out: when set and true, the reply asks the caller
  // to close (the server is shutting down).
  const std::atomic<bool>* closing = nullptr;
};

class framedReply final : public replyWriter {
public:
  static constexpr std::size_t gatherLimit = 512;

  framedReply(byteSink& sink, replyContext context);

  headerMap& header() override;
  void writeHeader(int status) override;
  boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes) override;
  bool abandon() override;

  // Sends what is still gathered and ends the body. Call once, after the handler.
  boost::asio::awaitable<boost::system::error_code> finish();

  // Whether the connection may carry another request after this reply.
  bool keepAlive() const { return keepAlive_; }

private:
  std::string headBytes(bool withLength, std::size_t length);
  boost::asio::awaitable<boost::system::error_code> commitStreaming(std::string_view more);
  boost::asio::awaitable<boost::system::error_code> sendChunk(std::string_view bytes);
  bool bodyAllowed() const;

  byteSink& sink_;
  replyContext context_;
  headerMap header_;       // what goes out once the status is written
  headerMap lateHeader_;   // what the handler changes after that, never sent
  bool lateHeaderMade_ = false;
  int status_ = 0;         // 0 until written or implied
  bool committed_ = false; // the head has gone out
  bool cut_ = false;       // abandoned after the head went out
  bool chunked_ = false;
  bool keepAlive_;
  std::array<char, gatherLimit> gathered_;
  std::size_t gatheredSize_ = 0;
  boost::system::error_code failed_;
};

} // namespace quenvar::http
