#pragma once
// SSPI's calls on Windows, through the Schannel package, for one connection
// to host (a name, or an address literal that gets no SNI).
#include "api/upstream/tls/schannel/peer_check_windows.hpp"
#include "api/upstream/tls/schannel/sspi_calls.hpp"

#include <memory>
#include <string>

namespace quenvar::api {

std::unique_ptr<sspi::calls> schannelCalls(const std::string& host, bool hostIsAddress,
                                           std::shared_ptr<const peerTrust> trust);

} // namespace quenvar::api
