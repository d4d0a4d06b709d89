#pragma once
// How much to read next into the buffer a request head collects in. The
// room left is used while it is more than a sliver; below that the buffer
// grows by at least its own size. Asking for a fixed 512 bytes each time
// would copy a head that arrives a byte at a time anew for every byte.
#include <algorithm>
#include <cstddef>

namespace quenvar::http {

inline constexpr std::size_t headReadChunk = 65536;

// 0 when the buffer is full (size == maxSize).
constexpr std::size_t nextHeadReadSize(std::size_t capacity, std::size_t size, std::size_t maxSize) {
  const std::size_t room = capacity - size;
  const std::size_t want = room >= 64 ? room : std::max<std::size_t>(512, size);
  return std::min({want, headReadChunk, maxSize - size});
}

} // namespace quenvar::http
