#pragma once
// The counts of the soak run: replies by status, requests and mismatches by
// label, and the first few unexpected replies in full.
#include "expectations.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace soak {

class tally {
public:
  // Checks got against wanted and counts it under label.
  void record(const std::string& label, const std::string& target, const expectation& wanted, const reply& got);
  // A request whose reply is not read (the caller left at once).
  void recordUnread(const std::string& label);

  struct counts {
    std::uint64_t sent = 0;
    std::uint64_t unexpected = 0;
  };
  const std::map<int, std::uint64_t>& byStatus() const { return byStatus_; }
  const std::map<std::string, counts>& byLabel() const { return byLabel_; }
  std::uint64_t unexpected() const { return unexpected_; }
  std::uint64_t unread() const { return unread_; }
  const std::vector<std::string>& examples() const { return examples_; }

private:
  std::map<int, std::uint64_t> byStatus_; // 0: no reply head
  std::map<std::string, counts> byLabel_;
  std::uint64_t unexpected_ = 0;
  std::uint64_t unread_ = 0;
  std::vector<std::string> examples_;
};

} // namespace soak
