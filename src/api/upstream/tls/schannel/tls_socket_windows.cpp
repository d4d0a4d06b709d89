// TLS sockets over Schannel.
#include "api/upstream/tls/certificate_checks.hpp"
#include "api/upstream/tls/schannel/schannel_calls_windows.hpp"
#include "api/upstream/tls/schannel/sspi_socket.hpp"

#include <boost/asio/ip/address.hpp>

namespace quenvar::api {

bool tlsTrustReady(const std::string& extraCaFile) { return peerTrust::forFile(extraCaFile) != nullptr; }

std::unique_ptr<tlsSocket> makeTlsSocket(boost::asio::ip::tcp::socket& socket, const tlsPeer& peer,
                                         const std::string& extraCaFile) {
  auto trust = peerTrust::forFile(extraCaFile);
  if (!trust) return nullptr;
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(peer.host, notAddress);
  auto& checks = peer.upstreamHost ? upstreamCertificateChecks() : pageCertificateChecks();
  return std::make_unique<sspiSocket>(socket, schannelCalls(peer.host, !notAddress, std::move(trust)), checks,
                                      peer.deadline);
}

} // namespace quenvar::api
