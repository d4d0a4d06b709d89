#include "support/misbehaving_peers.hpp"

#include "support/test_certificates.hpp"

#include <openssl/ssl.h>

#include <csignal>

#include <sys/socket.h>
#include <sys/time.h>

namespace quenvar::test {
namespace {

// Reads until a blank line ends the request head; false when the client left.
bool readHead(const std::function<long(char*, std::size_t)>& receive) {
  std::string in;
  char scratch[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    const long n = receive(scratch, sizeof scratch);
    if (n <= 0 || in.size() > (1 << 20)) return false;
    in.append(scratch, static_cast<std::size_t>(n));
  }
  return true;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

} // namespace

endlessPeer::endlessPeer(std::string start, std::string filler, std::size_t limit)
    : start_(std::move(start)), filler_(std::move(filler)), limit_(limit), listener_([this](int fd) { serve(fd); }) {}

void endlessPeer::serve(int fd) const {
  if (!readHead([fd](char* into, std::size_t size) { return ::recv(fd, into, size, 0); })) return;
  if (!sendAll(fd, start_)) return;
  std::string block;
  while (block.size() < 64 * 1024) block += filler_;
  for (std::size_t sent = 0; sent < limit_ && sendAll(fd, block); sent += block.size()) {
  }
}

tlsNuisancePeer::tlsNuisancePeer(kind what, const testCertificates& certificates) : kind_(what) {
  // OpenSSL writes with plain send(): a client that leaves mid-flood must
  // not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  const int version = what == kind::ticketFlood ? TLS1_3_VERSION : TLS1_2_VERSION;
  const bool dhe = what != kind::dheOnly ||
                   (SSL_CTX_set_cipher_list(context, "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384") == 1 &&
                    SSL_CTX_set_dh_auto(context, 1) == 1);
  if (context && dhe && SSL_CTX_set_min_proto_version(context, version) == 1 &&
      SSL_CTX_set_max_proto_version(context, version) == 1 &&
      SSL_CTX_use_certificate_chain_file(context, certificates.certFile.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(context, certificates.keyFile.c_str(), SSL_FILETYPE_PEM) == 1) {
    context_ = context;
  } else {
    SSL_CTX_free(context);
  }
  listener_ = std::make_unique<loopbackListener>([this](int fd) { serve(fd); });
}

tlsNuisancePeer::~tlsNuisancePeer() {
  listener_.reset();
  SSL_CTX_free(context_);
}

void tlsNuisancePeer::serve(int fd) {
  if (!context_) return;
  SSL* ssl = SSL_new(context_);
  if (!ssl) return;
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    if (kind_ == kind::dheOnly) {
      if (readHead([ssl](char* into, std::size_t size) { return long{SSL_read(ssl, into, static_cast<int>(size))}; })) {
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ndhe";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      }
    } else if (kind_ == kind::ticketFlood) {
      // A ticket whose write failed stays pending, and the calls after it
      // then succeed without writing anything: the flood ends there.
      for (auto written = BIO_number_written(SSL_get_wbio(ssl));
           SSL_new_session_ticket(ssl) == 1 && SSL_do_handshake(ssl) == 1 &&
           BIO_number_written(SSL_get_wbio(ssl)) > written;
           written = BIO_number_written(SSL_get_wbio(ssl))) {
      }
    } else if (readHead([ssl](char* into, std::size_t size) { return long{SSL_read(ssl, into, static_cast<int>(size))}; }) &&
               ++requests_ && SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1) {
      // The read takes the client's new handshake, or its refusal, then
      // waits a moment for a request that does not come.
      const timeval wait{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char byte;
      SSL_read(ssl, &byte, 1);
      if (!SSL_renegotiate_pending(ssl)) {
        ++renegotiations_;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nrenegotiated";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      }
    }
  }
  SSL_free(ssl);
}

} // namespace quenvar::test
