// TLS sockets over OpenSSL, on the context every connection of the process
// shares.
#include "api/upstream/tls/openssl/openssl_socket_posix.hpp"
#include "api/upstream/tls/openssl/tls_context_posix.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <openssl/x509v3.h>

namespace quenvar::api {
namespace {

// Sets what the handshake checks the peer against; false when OpenSSL
// refuses it (the connection is then not used). Names are matched as
// browsers match them: a wildcard only as a whole label, and only against
// the DNS names of the certificate, never its subject's common name.
bool expectPeer(SSL* session, const std::string& host) {
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(host, notAddress);
  if (!notAddress) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1;
  SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  return SSL_set_tlsext_host_name(session, host.c_str()) == 1 && SSL_set1_host(session, host.c_str()) == 1;
}

} // namespace

bool tlsTrustReady(const std::string& extraCaFile) { return sharedTlsContext(extraCaFile) != nullptr; }

// OpenSSL checks the chain in the handshake, on the io thread, and fetches
// nothing, so neither the lane nor the deadline matters to it.
std::unique_ptr<tlsSocket> makeTlsSocket(boost::asio::ip::tcp::socket& socket, const tlsPeer& peer,
                                         const std::string& extraCaFile) {
  auto* const context = sharedTlsContext(extraCaFile);
  if (!context) return nullptr;
  auto tls = std::make_unique<opensslSocket>(socket, context->native_handle());
  if (!tls->native() || !expectPeer(tls->native(), peer.host)) return nullptr;
  return tls;
}

} // namespace quenvar::api
