#include "api/upstream/tls/openssl/tls_context_posix.hpp"

#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <mutex>

namespace quenvar::api {
namespace {

namespace ssl = boost::asio::ssl;

std::unique_ptr<ssl::context> makeContext(const std::string& extraCaFile) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  // Without the platform's store only the extra file is trusted; without
  // the extra file nothing that needs it could be.
  if (!ec && !extraCaFile.empty()) context->load_verify_file(extraCaFile, ec);
  if (ec) return nullptr;
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec || SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return nullptr;
  // Key exchange on elliptic curves only, as Go's client offers it: a
  // finite-field (DHE) group is the server's to choose, and one of thousands
  // of bits costs the io thread most of a second that the budget cannot cut.
  // TLS 1.3's own suites stay as they are.
  if (SSL_CTX_set_cipher_list(native, "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES") != 1 ||
      SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1)
    return nullptr;
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // A server asking for a renegotiation gets a warning alert instead: each
  // one would be a full handshake inside the call's budget.
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // A whole record is taken from the transport at once, not its header and
  // its body in two reads, and up to four records in one receive: a long
  // body then moves in pieces of 64 KiB, each one hop to the handler and one
  // chunk to the caller. The buffer is held only while a read is under way.
  SSL_CTX_set_read_ahead(native, 1);
  SSL_CTX_set_default_read_buffer_len(native, 64 * 1024);
  // A connection waiting for a reply holds no record buffers; OpenSSL takes
  // them again when the next record comes.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  return context;
}

} // namespace

ssl::context* sharedTlsContext(const std::string& extraCaFile, std::chrono::steady_clock::time_point now) {
  struct made {
    std::unique_ptr<ssl::context> context; // null after a failed read
    std::chrono::steady_clock::time_point tried;
  };
  static std::mutex lock;
  // Never destroyed: connections may still use a context while static
  // objects are torn down at exit.
  static auto& contexts = *new std::map<std::string, made>;
  std::lock_guard guard(lock);
  auto found = contexts.find(extraCaFile);
  if (found == contexts.end()) {
    found = contexts.emplace(extraCaFile, made{makeContext(extraCaFile), now}).first;
  } else if (!found->second.context && now - found->second.tried >= caRetryPause) {
    // Under the lock, on the io thread of the call that found it due: at
    // most once a second, and only while the file cannot be read.
    found->second = made{makeContext(extraCaFile), now};
  }
  return found->second.context.get();
}

} // namespace quenvar::api
