#pragma once
// Replies to HEAD read by a strict HTTP/1.1 client of another make (h11,
// from Debian's python3-h11): strict_head_check.py beside this file.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quenvar::test {

// HEAD, then GET, of each target on one connection to 127.0.0.1:port. The
// problems found, one a line (a HEAD status other than the one given, a
// Content-Length other than the GET body's length, a reply h11 cannot
// read); empty when there are none.
std::string strictHeadProblems(std::uint16_t port, const std::vector<std::pair<std::string, int>>& targets);

} // namespace quenvar::test
