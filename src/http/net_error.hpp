#pragma once
// A network failure with the operation it happened in, worded the way the
// server reports it: "listen tcp :22345: bind: Address already in use".
#include "platform/system_message.hpp"

#include <boost/system/error_code.hpp>

#include <string>

namespace quenvar::http {

struct netError {
  std::string op;                 // "listen tcp :22345: bind", or "http" for a closed server
  boost::system::error_code code;
  std::string text() const { return op + ": " + platform::systemMessage(code); }
};

} // namespace quenvar::http
