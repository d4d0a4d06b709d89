#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quenvar::test {

namespace {

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

rawClient::rawClient(std::uint16_t port) : fd_(connectLoopback(port)) {}

rawClient::~rawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool rawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a write to a
    // closed connection fail here instead of raising SIGPIPE, which would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool rawClient::readMore(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  // The cast drops fractions, so less than a millisecond left counts as expired. The check below
  // also keeps a negative number from poll, which would wait without limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A time-out or poll error leaves eof_ unset, so callers can tell it from a close.
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // Zero is an orderly close; an error such as a reset is also taken as the end.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<wireReply> rawClient::readReply(bool noBody, std::chrono::milliseconds timeout) {
  // Fixed once for the whole reply, so a server that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto reply = parseWireReply(buffer_, noBody);
    // A reply without length takes everything up to the close.
    const bool complete = reply && (reply->chunked || reply->header("Content-Length") || noBody || eof_);
    if (complete) {
      lastRaw_ = buffer_.substr(0, reply->consumed);
      buffer_.erase(0, reply->consumed);
      return reply;
    }
    if (!readMore(deadline)) {
      // The close has just arrived: one more pass over the same buffer now accepts a reply without
      // length.
      if (eof_ && reply) continue;
      return std::nullopt;
    }
  }
}

bool rawClient::waitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // What arrives meanwhile stays in buffer_, where buffered() shows it.
  while (readMore(deadline)) {
  }
  return eof_;
}

std::optional<wireReply> fetchOnce(std::uint16_t port, std::string_view requestBytes, bool noBody) {
  rawClient c(port);
  if (!c.connected() || !c.send(requestBytes)) return std::nullopt;
  return c.readReply(noBody);
}

bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(pause);
    // Waits 5, 10, 20, 40, 80, 160, then 200 ms between attempts.
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  return false;
}

bool waitForPortFree(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = connectLoopback(port);
    // Tried before the deadline is looked at, so even a zero time-out makes one attempt.
    if (fd < 0) return true;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace quenvar::test
