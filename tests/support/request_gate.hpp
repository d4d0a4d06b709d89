#pragma once
// A gate that holds handlers inside a request until the test opens it, for
// tests of what happens while a request is in progress.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

namespace quenvar::test {

struct requestGate {
  std::atomic<int> entered{0}; // handlers that reached the gate
  std::atomic<bool> open{false};

  // Waits, polling every 2 ms, until the gate is open.
  boost::asio::awaitable<void> pass() {
    ++entered;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (!open) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }
};

} // namespace quenvar::test
