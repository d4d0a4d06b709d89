/*
 * Counts page bytes for the whole process in one atomic total: take adds to it and to the
 * reservation's own held_, and release gives back exactly held_, so a move must empty its source.
 */
#include "api/page_budget.hpp"

#include <atomic>

namespace quenvar::api {
namespace {

std::atomic<std::size_t> total{0};

} // namespace

pageReservation& pageReservation::operator=(pageReservation&& other) noexcept {
  if (this != &other) {
    release();
    held_ = other.held_;
    other.held_ = 0;
  }
  return *this;
}

bool pageReservation::take(std::size_t n) {
  std::size_t now = total.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids the wrap that now + n could have; total never passes the limit.
    if (n > pageBytesInFlightLimit - now) return false;
  } while (!total.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  held_ += n;
  return true;
}

void pageReservation::release() {
  if (held_ == 0) return;
  total.fetch_sub(held_, std::memory_order_relaxed);
  held_ = 0;
}

std::size_t pageReservation::inFlight() { return total.load(std::memory_order_relaxed); }

} // namespace quenvar::api
