/*
 * Tracks bracket depth and string state across pieces, so a value may be split at any byte, even
 * between a backslash and the character it escapes.
 */
#include "api/first_value_scanner.hpp"

namespace quenvar::api {

bool firstValueScanner::feed(std::string_view piece) {
  for (char c : piece) {
    if (done_) return true;
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      started_ = true;
      first_ = c;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == 'n') {
        literalSeen_ = 1;
      } else {
        done_ = true;
      }
      continue;
    }
    if (first_ == 'n') {
      // Counts bytes without comparing them: "nxyz" also ends here, and the decoder refuses it.
      done_ = ++literalSeen_ == 4;
    } else if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // Either closing bracket lowers the depth, whichever kind opened it.
      done_ = --depth_ == 0;
    }
  }
  return done_;
}

} // namespace quenvar::api
