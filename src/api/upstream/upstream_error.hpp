#pragma once
// Why an upstream call or a body read failed.
#include <boost/system/error_code.hpp>

#include <type_traits>

namespace quenvar::api {

enum class upstreamError {
  badAddress = 1,   // not an absolute http or https address
  connectFailed,    // name resolution, connection or TLS handshake (verification included)
  timedOut,         // the call's 10-second budget ran out
  tooManyRedirects, // a tenth redirect in a row
  badReply,         // a malformed reply head or body coding
  readFailed,       // the connection broke while the body was read
  closed,           // the body was closed before this read
  tooLarge,         // the body is larger than the reader keeps in memory
};

const boost::system::error_category& upstreamCategory();

inline boost::system::error_code make_error_code(upstreamError e) {
  return {static_cast<int>(e), upstreamCategory()};
}

} // namespace quenvar::api

template <>
struct boost::system::is_error_code_enum<quenvar::api::upstreamError> : std::true_type {};
