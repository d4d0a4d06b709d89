/*
 * Checks each reply against its expectation and keeps running totals by status and by label, with
 * a text for the first ten mismatches.
 */
#include "tally.hpp"

namespace soak {

namespace {

constexpr std::size_t maxExamples = 10;

} // namespace

void tally::record(const std::string& label, const std::string& target, const expectation& wanted,
                   const reply& got) {
  ++byStatus_[got.status];
  auto& c = byLabel_[label];
  ++c.sent;
  const std::string differs = mismatch(wanted, got);
  if (differs.empty()) return;
  ++c.unexpected;
  ++unexpected_;
  // The counters have already risen, so an eleventh mismatch still counts and only its text is
  // dropped.
  if (examples_.size() >= maxExamples) return;
  examples_.push_back(label + ": " + target + " -> " + differs + "; got status " + std::to_string(got.status) +
                      ", body \"" + printable(got.body) + "\" (" + std::to_string(got.bodyBytes) +
                      " bytes); wanted status " + std::to_string(wanted.status) + ", body \"" +
                      printable(wanted.body) + "\"");
}

// Leaves byStatus_ alone: sent over all labels equals the status counts plus unread_.
void tally::recordUnread(const std::string& label) {
  ++unread_;
  ++byLabel_[label].sent;
}

} // namespace soak
