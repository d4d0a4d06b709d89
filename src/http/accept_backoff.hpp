#pragma once
// The pause after a failed accept: 5 ms at first, doubling on each further
// failure up to 1 s, back to the start after a success.
#include <chrono>
#include <string>

namespace quenvar::http {

class acceptBackoff {
public:
  std::chrono::milliseconds next() {
    delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, max);
    return delay_;
  }
  void reset() { delay_ = std::chrono::milliseconds(0); }

  static constexpr std::chrono::milliseconds max{1000};

private:
  std::chrono::milliseconds delay_{0};
};

// "5ms", "640ms", "1s".
inline std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

} // namespace quenvar::http
