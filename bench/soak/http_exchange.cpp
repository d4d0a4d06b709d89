#include "http_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include <variant>

namespace soak {

namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

} // namespace

std::optional<std::string> reply::header(std::string_view name) const {
  for (const auto& [field, value] : headers)
    if (boost::beast::iequals(field, name)) return value;
  return std::nullopt;
}

connection::connection(const asio::any_io_executor& executor)
    : socket_(executor), timer_(executor), scratch_(64 * 1024) {}

asio::awaitable<bool> connection::open(const tcp::endpoint& server, std::chrono::milliseconds timeout) {
  close();
  timer_.expires_after(timeout);
  auto first = co_await (socket_.async_connect(server, tuple) || timer_.async_wait(tuple));
  if (first.index() != 0 || std::get<0>(std::get<0>(first))) {
    close();
    co_return false;
  }
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  co_return true;
}

asio::awaitable<bool> connection::send(const std::string& request) {
  auto [error, written] = co_await asio::async_write(socket_, asio::buffer(request), tuple);
  co_return !error;
}

asio::awaitable<reply> connection::exchange(const std::string& request, std::chrono::milliseconds timeout,
                                            readLimits limits) {
  if (!co_await send(request)) {
    reply failed;
    failed.error = "request not sent";
    co_return failed;
  }
  timer_.expires_after(timeout);
  auto first = co_await (readReply(limits) || timer_.async_wait(tuple));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  reply late;
  late.error = "no reply within " + std::to_string(timeout.count()) + " ms";
  co_return late;
}

asio::awaitable<reply> connection::readReply(readLimits limits) {
  reply r;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  auto [headError, headBytes] = co_await http::async_read_header(socket_, buffer_, parser, tuple);
  if (headError) {
    r.error = "head: " + headError.message();
    co_return r;
  }
  auto& message = parser.get();
  r.status = message.result_int();
  for (const auto& field : message) r.headers.emplace_back(field.name_string(), field.value());
  r.keepAlive = message.keep_alive();
  while (!parser.is_done()) {
    message.body().data = scratch_.data();
    message.body().size = scratch_.size();
    auto [error, n] = co_await http::async_read(socket_, buffer_, parser, tuple);
    const std::size_t got = scratch_.size() - message.body().size;
    r.bodyBytes += got;
    if (r.body.size() < limits.keep) r.body.append(scratch_.data(), std::min(got, limits.keep - r.body.size()));
    if (error == http::error::need_buffer) error = {};
    if (error) {
      r.error = "body: " + error.message();
      co_return r;
    }
    if (limits.stopAfter != 0 && r.bodyBytes >= limits.stopAfter && !parser.is_done()) {
      r.stoppedEarly = true;
      co_return r;
    }
  }
  co_return r;
}

void connection::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  buffer_.clear();
}

} // namespace soak
