#pragma once
// The page bytes all chains in flight hold at once, bounded for the process:
// each page may reach its own limit, but forty callers naming 32 MiB pages
// must not take the machine's memory. A step that would pass the bound fails
// with its own message, as a page past its own limit does.
#include <cstddef>

namespace quenvar::api {

// 1 GiB: 32 pages at their limit at once. On a 24 GiB machine that leaves
// the rest to everything else; on a 2-core one, more full-size pages than
// that at once would queue for the processor long before memory ran out.
inline constexpr std::size_t pageBytesInFlightLimit = std::size_t{1} << 30;

// The page bytes one chain holds; given back when it goes. Thread-safe.
class pageReservation {
public:
  pageReservation() = default;
  pageReservation(pageReservation&& other) noexcept : held_(other.held_) { other.held_ = 0; }
  pageReservation& operator=(pageReservation&& other) noexcept;
  pageReservation(const pageReservation&) = delete;
  pageReservation& operator=(const pageReservation&) = delete;
  ~pageReservation() { release(); }

  // Holds n more bytes; false, holding nothing more, when the process's
  // bound would be passed.
  bool take(std::size_t n);
  void release();
  std::size_t held() const { return held_; }

  // What every chain holds now.
  static std::size_t inFlight();

private:
  std::size_t held_ = 0;
};

} // namespace quenvar::api
