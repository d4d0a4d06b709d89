#pragma once
// The heap's growth over a stretch of a test, for bounds on what the client
// holds.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace quenvar::test {

// The most the heap grew above where it stood at the start, sampled every
// millisecond while the watch lives.
class heapWatch {
public:
  heapWatch() : base_(inUse()), sampler_([this] {
      while (!done_) {
        peak_ = std::max(peak_.load(), inUse());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  ~heapWatch() { stop(); }
  std::size_t peakGrowth() {
    stop();
    return peak_ > base_ ? peak_ - base_ : 0;
  }

private:
  // Large blocks come from mmap and are counted apart from the arenas'.
  static std::size_t inUse() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
  }
  void stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  const std::size_t base_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

} // namespace quenvar::test
