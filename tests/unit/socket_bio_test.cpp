// The BIO that lets OpenSSL read and write an upstream socket itself.
#include "api/upstream/tls/openssl/socket_bio_posix.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct bioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using bioPtr = std::unique_ptr<BIO, bioDeleter>;

// A connected loopback pair: ours, non-blocking as the TLS socket makes it,
// and the peer's end.
struct socketPair {
  explicit socketPair(asio::io_context& io) : ours(io), peer(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    ours.non_blocking(true);
  }
  tcp::socket ours;
  tcp::socket peer;
};

TEST(socketBio, readsTellWaitingFromTheEndOfTheStream) {
  asio::io_context io;
  socketPair pair(io);
  bioPtr bio(socketBio(pair.ours));
  ASSERT_TRUE(bio);
  char byte;
  size_t got = 0;
  EXPECT_EQ(BIO_read_ex(bio.get(), &byte, 1, &got), 0);
  EXPECT_TRUE(BIO_should_read(bio.get())) << "nothing sent yet reads as a retry";
  EXPECT_FALSE(BIO_eof(bio.get()));

  asio::write(pair.peer, asio::buffer("x", 1));
  pair.peer.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(BIO_read_ex(bio.get(), &byte, 1, &got), 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(BIO_read_ex(bio.get(), &byte, 1, &got), 0);
  EXPECT_FALSE(BIO_should_retry(bio.get())) << "the end of the stream is no retry";
  EXPECT_TRUE(BIO_eof(bio.get()));
}

// A failed send is no retry: OpenSSL would wait for the socket forever.
TEST(socketBio, aWriteToAPeerThatHasGoneFailsAndIsNoRetry) {
  asio::io_context io;
  socketPair pair(io);
  bioPtr bio(socketBio(pair.ours));
  pair.peer.set_option(asio::socket_base::linger(true, 0)); // a reset, not a FIN
  pair.peer.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const char data[1024] = {};
  size_t written = 0;
  int result = 1;
  for (int attempt = 0; attempt < 10 && result == 1; ++attempt) result = BIO_write_ex(bio.get(), data, sizeof data, &written);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(BIO_should_retry(bio.get()));
}

// The budget closes the socket while the TLS state lives on; the number of
// its descriptor may already belong to a new connection by the next read.
TEST(socketBio, aClosedSocketIsNeverReadThroughTheNumberItsDescriptorHad) {
  asio::io_context io;
  socketPair first(io);
  bioPtr bio(socketBio(first.ours));
  const int oldNumber = first.ours.native_handle();
  first.ours.close();
  // Sockets take the lowest free numbers: the one just closed comes up
  // once the lower ones are taken.
  std::vector<tcp::socket> lower;
  tcp::socket next(io);
  next.open(tcp::v4());
  while (next.native_handle() < oldNumber && lower.size() < 16) {
    lower.push_back(std::move(next));
    next = tcp::socket(io);
    next.open(tcp::v4());
  }
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  next.connect(acceptor.local_endpoint());
  tcp::socket nextPeer(io);
  acceptor.accept(nextPeer);
  asio::write(nextPeer, asio::buffer("y", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (next.native_handle() != oldNumber) GTEST_SKIP() << "the descriptor number was not handed out again";
  char byte = 0;
  size_t got = 0;
  EXPECT_EQ(BIO_read_ex(bio.get(), &byte, 1, &got), 0);
  EXPECT_NE(byte, 'y') << "the closed socket's BIO read the new connection's byte";
}

} // namespace
} // namespace quenvar::api
