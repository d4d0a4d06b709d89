#pragma once
// The upstream client on its own, on a fresh loop of two threads as the
// server runs it, and a whole body read through it.
#include "api/upstream/upstream_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <functional>
#include <string>
#include <thread>

namespace quenvar::test {

// Runs body on a fresh loop of two threads and returns its result.
template <class T>
T onLoop(const std::function<boost::asio::awaitable<T>(boost::asio::any_io_executor)>& body) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, body(io.get_executor()), boost::asio::use_future);
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  return result.get();
}

// The whole decoded body of a GET, or why the call or a read failed.
inline boost::asio::awaitable<boost::system::result<std::string>> fetchBody(api::upstreamClient& client,
                                                                            const std::string& address) {
  auto reply = co_await client.get(address);
  if (!reply) co_return reply.error();
  std::string body;
  std::array<char, 4096> piece;
  for (;;) {
    const auto n = co_await reply->body->read(piece);
    if (!n) co_return n.error();
    if (*n == 0) co_return body;
    body.append(piece.data(), *n);
  }
}

} // namespace quenvar::test
