#pragma once
// The waits between the passes of a graceful shutdown: 1 ms at first,
// doubling on each pass up to 500 ms, each lengthened by a random amount of
// less than a tenth of it, so that many servers stopping at once do not poll
// in step.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace quenvar::http {

class shutdownBackoff {
public:
  static constexpr std::chrono::microseconds first{1000};
  static constexpr std::chrono::microseconds max{500000};

  explicit shutdownBackoff(std::uint32_t seed) : random_(seed) {}

  std::chrono::microseconds next() {
    const auto base = base_;
    base_ = std::min(base_ * 2, max);
    std::uniform_int_distribution<std::int64_t> jitter(0, base.count() / 10 - 1);
    return base + std::chrono::microseconds(jitter(random_));
  }

private:
  std::chrono::microseconds base_ = first;
  std::minstd_rand random_;
};

} // namespace quenvar::http
