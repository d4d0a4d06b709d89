#pragma once
// The TLS client context every upstream connection of the process shares:
// the platform's trust store plus an optional extra CA file, TLS 1.2 and 1.3
// only, no session cache and no tickets, so no TLS session outlives the
// connection it was made on and nothing of one handler run reaches another.
#include "api/upstream/tls/tls_socket.hpp"

#include <chrono>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace quenvar::api {

// Built on first use for each extra file (in the program there is exactly
// one) and kept until the process ends. Null when the extra file cannot be
// read: every https call then fails to connect. A failed read is tried again
// by the first call a second or more after it, so a file that was being
// replaced does not stop https calls until a restart. Thread-safe.
boost::asio::ssl::context* sharedTlsContext(const std::string& extraCaFile,
                                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

} // namespace quenvar::api
