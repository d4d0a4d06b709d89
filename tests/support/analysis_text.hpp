#pragma once
// The fake upstream's generated analysis reply, shared with the load
// driver that checks what the server relayed of it.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace quenvar::test {

// Text of exactly total bytes, {"analysis":"xxx…"} when there is room for it.
// The bytes from offset on, so a generator can hand it out chunk by chunk.
inline std::string analysisText(std::size_t offset, std::size_t count, std::size_t total) {
  static constexpr std::string_view head = "{\"analysis\":\"";
  static constexpr std::string_view tail = "\"}";
  std::string out(count, 'x');
  if (total < head.size() + tail.size()) return out;
  for (std::size_t i = offset; i < std::min(offset + count, head.size()); ++i) out[i - offset] = head[i];
  for (std::size_t i = std::max(offset, total - tail.size()); i < offset + count; ++i)
    out[i - offset] = tail[i - (total - tail.size())];
  return out;
}

// What a fault scenario's upstream sends of an analysis before it fails.
inline std::string partialAnalysisText() { return analysisText(0, 600, std::size_t{1} << 20); }

} // namespace quenvar::test
