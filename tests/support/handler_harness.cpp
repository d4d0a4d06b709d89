#include "support/handler_harness.hpp"

#include "http/framed_reply.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace quenvar::test {

namespace asio = boost::asio;

namespace {

class stringSink final : public http::byteSink {
public:
  asio::awaitable<boost::system::error_code> send(std::span<const std::string_view> pieces) override {
    ++sends;
    for (auto p : pieces) bytes.append(p);
    co_return boost::system::error_code{};
  }
  std::string bytes;
  std::size_t sends = 0;
};

} // namespace

handledReply runHandler(const http::handler& h, const testRequest& req) {
  http::request r;
  r.method = req.method;
  r.target = req.target;
  r.version = req.version;
  for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
  auto url = http::parseRequestTarget(r.method, r.target);
  EXPECT_TRUE(url.has_value()) << "test target does not parse: " << req.target;
  if (url) r.url = std::move(*url);

  stringSink sink;
  http::framedReply w(sink, {req.version, req.method == "HEAD", true});
  asio::io_context io;
  auto done = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await h(w, r);
    co_await w.finish();
  }, asio::use_future);
  io.run();
  done.get();

  handledReply out;
  out.raw = sink.bytes;
  out.sends = sink.sends;
  auto parsed = parseWireReply(out.raw, req.method == "HEAD");
  EXPECT_TRUE(parsed.has_value()) << "incomplete reply: " << out.raw;
  if (parsed) out.reply = std::move(*parsed);
  return out;
}

} // namespace quenvar::test
