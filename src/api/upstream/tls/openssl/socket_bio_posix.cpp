/*
 * Implements an OpenSSL BIO whose callbacks call send and recv on an Asio socket's descriptor.
 * Each BIO owns a linkState, made in create and freed in destroy, which holds the socket and the
 * read allowance. socketBio fills in the socket, allowSocketReads sets the allowance, and readEx
 * spends it. A failed call that may be repeated sets a retry flag; without one OpenSSL takes it
 * for an error or the end of the stream.
 */
#include "api/upstream/tls/openssl/socket_bio_posix.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <sys/socket.h>

namespace quenvar::api {
namespace {

using tcp = boost::asio::ip::tcp;

struct linkState {
  tcp::socket* socket = nullptr;
  std::size_t readsLeft = SIZE_MAX;
};

linkState& linkOf(BIO* bio) { return *static_cast<linkState*>(BIO_get_data(bio)); }
tcp::socket& socketOf(BIO* bio) { return *linkOf(bio).socket; }

// An interrupted call counts as one to repeat, so it goes back through OpenSSL's retry.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int writeEx(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(socketOf(bio).native_handle(), data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (wouldBlock(errno)) BIO_set_retry_write(bio);
  return 0;
}

int readEx(BIO* bio, char* data, size_t size, size_t* received) {
  BIO_clear_retry_flags(bio);
  auto& link = linkOf(bio);
  if (link.readsLeft == 0) {
    BIO_set_retry_read(bio);
    return 0;
  }
  // Clipped to the allowance: with 5000 bytes left, a request for 17000 takes at most 5000.
  const ssize_t n = ::recv(link.socket->native_handle(), data, std::min(size, link.readsLeft), 0);
  if (n > 0) {
    *received = static_cast<size_t>(n);
    link.readsLeft -= static_cast<size_t>(n);
    return 1;
  }
  // The end of the stream is told apart from a failure by BIO_eof, which
  // OpenSSL asks before it reports a connection cut without close_notify.
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  else if (wouldBlock(errno)) BIO_set_retry_read(bio);
  return 0;
}

long control(BIO* bio, int command, long, void*) {
  switch (command) {
  // OpenSSL flushes after handshake messages and takes 0 for a failure, so this cannot fall to the
  // default.
  case BIO_CTRL_FLUSH: return 1; // nothing is held back
  case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
  default: return 0;
  }
}

int create(BIO* bio) {
  auto* link = new (std::nothrow) linkState;
  if (!link) return 0;
  BIO_set_data(bio, link);
  // Until a BIO is marked initialised, OpenSSL refuses to read or write through it.
  BIO_set_init(bio, 1);
  return 1;
}

// Frees only the link; the socket stays open and belongs to its owner.
int destroy(BIO* bio) {
  delete static_cast<linkState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "upstream socket");
    if (m && (BIO_meth_set_write_ex(m, writeEx) != 1 || BIO_meth_set_read_ex(m, readEx) != 1 ||
              BIO_meth_set_ctrl(m, control) != 1 || BIO_meth_set_create(m, create) != 1 ||
              BIO_meth_set_destroy(m, destroy) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

} // namespace

BIO* socketBio(tcp::socket& socket) {
  const BIO_METHOD* method = socketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  // The create callback has no argument for the socket, so it is set here, before any read or
  // write.
  if (bio) linkOf(bio).socket = &socket;
  return bio;
}

void allowSocketReads(BIO* bio, std::size_t bytes) { linkOf(bio).readsLeft = bytes; }

} // namespace quenvar::api
