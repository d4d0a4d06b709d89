#pragma once
// The sizes of the fake upstream's fault scenarios, shared with the load
// driver that checks what the server made of them, so both start from the
// same defaults.
#include <cstddef>

namespace quenvar::test {

struct faultSizes {
  std::size_t pageBomb = 16u << 20;      // decoded bytes of the page bomb
  std::size_t hugePageBomb = 1u << 30;   // decoded bytes of the page bomb past any page a reader keeps
  std::size_t analysisBomb = 256u << 20; // decoded bytes of the analysis bomb
  std::size_t envelopeBomb = 256u << 20; // blanks after the envelope's value
  std::size_t disconnectAnalysis = 64u << 20;
};

} // namespace quenvar::test
