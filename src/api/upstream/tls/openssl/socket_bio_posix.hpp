#pragma once
// An OpenSSL BIO that reads and writes a connected Asio socket's descriptor
// directly, so TLS records go between OpenSSL and the kernel with no buffer
// pair in between. The descriptor is looked up at every call: once the socket
// is closed the BIO fails instead of touching a descriptor number the process
// may have handed out again. Sends ask for no SIGPIPE, as Asio's own do.
#include <boost/asio/ip/tcp.hpp>

#include <openssl/bio.h>

#include <cstddef>

namespace quenvar::api {

// A BIO over socket, which must outlive it and be non-blocking. Null when
// OpenSSL is out of memory. A call that would block sets the BIO's retry
// flags, so SSL_get_error answers WANT_READ or WANT_WRITE.
BIO* socketBio(boost::asio::ip::tcp::socket& socket);

// Bounds what reads through bio take from the socket until the next call:
// past bytes, a read reports "retry" even when more is waiting, so one
// OpenSSL step cannot keep consuming records while a peer keeps sending
// them. No bound until first called.
void allowSocketReads(BIO* bio, std::size_t bytes);

} // namespace quenvar::api
