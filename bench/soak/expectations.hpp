#pragma once
// What a reply must look like, and the check of a reply against it.
#include "http_exchange.hpp"
#include "support/analysis_text.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace soak {

struct expectation {
  int status = 200;
  std::string body;
  // exact: the body is body. startsWith: the body begins with body (a reply
  // read only in part). bytesAndStart: the whole body is totalBytes long and
  // begins with body. cut: the body begins with body and then breaks off,
  // never framed as whole.
  enum class rule { exact, startsWith, bytesAndStart, cut } bodyRule = rule::exact;
  std::size_t totalBytes = 0;
  // Header fields that must hold the value given, or be absent (nullopt).
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
};

// Empty when the reply meets the expectation, else what differs.
std::string mismatch(const expectation& wanted, const reply& got);

// The error body of a failed chain step.
std::string errorBody(int status, const std::string& message);

// What the fake upstream generates as an analysis reply.
using quenvar::test::analysisText;

// Bytes shown in a report: control and non-ASCII bytes escaped, at most max.
std::string printable(const std::string& bytes, std::size_t max = 160);

} // namespace soak
