#include "support/loopback_listener.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenvar::test {

loopbackListener::loopbackListener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listenFd_ = fd;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

loopbackListener::~loopbackListener() {
  if (listenFd_ < 0) return;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  for (auto& session : sessions_) session.join();
  ::close(listenFd_);
}

void loopbackListener::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard guard(lock_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.push_back(fd);
    sessions_.emplace_back([this, fd] {
      serve_(fd);
      std::lock_guard guard(lock_);
      std::erase(open_, fd);
      ::close(fd);
    });
  }
}

} // namespace quenvar::test
